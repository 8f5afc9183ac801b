"""What the table asks for, worked out once: the builds, the wheels they
give, and the test runs, from the table alone.  Nothing here starts a
process or looks at the machine: the release, CI, the docs check and
tools/chroot list all read this plan, and then learn from the places
(probe.py) which of it this machine can do.

A platform's "wheels" say what its interpreters build: a wheel per CPython
("per-version"), one per PyPy ("pypy"), and the architecture's one
stable-ABI wheel with its oldest CPython from 3.10 on ("stable-abi").
Every interpreter that is not a debug build then tests each wheel that is
for it, as pip judges it (packaging.tags): its own, and the stable-ABI
wheel of its architecture and C library from the wheel's version on.
"""

from __future__ import annotations

import functools
from collections.abc import Iterable, Sequence
from dataclasses import dataclass

from packaging.tags import Tag, cpython_tags

from . import table

# The stable-ABI form, as meson takes it.
ABI3_OPTION = "-Dpython.allow_limited_api=true"

# The newest glibc and musl whose policies an interpreter may take: high
# enough for every distribution the table names.
NEWEST_GLIBC_MINOR = 60
# The musl that Debian's musl-gcc builds against is 1.2: its wheels are
# musllinux_1_2, which every musl distribution of the last years meets.
MUSL = (1, 2)


@dataclass(frozen=True)
class Build:
    """One wheel the table asks for: built by interpreter token of
    platform, of kind "per-version", "stable-abi" or "pypy"."""

    platform: table.Platform
    token: str
    kind: str
    # Compiled on this machine by a cross-compiler, with the platform's
    # chroot as the sysroot, and run by this machine's CPython of the same
    # version (see cross_compiled).
    cross: bool = False

    @property
    def label(self) -> str:
        """How --only names it: WHERE:VERSION, or WHERE:VERSION:abi3."""
        abi3 = ":abi3" if self.stable_abi else ""
        return f"{self.platform.name}:{self.token}{abi3}"

    @property
    def arch(self) -> table.Arch:
        return self.platform.arch

    @property
    def stable_abi(self) -> bool:
        return self.kind == "stable-abi"

    @property
    def pypy(self) -> bool:
        return self.kind == "pypy"

    @property
    def what(self) -> str:
        """What it makes, as a job's name says it."""
        return "stable-ABI wheel" if self.stable_abi else "wheel"

    @property
    def meson_options(self) -> tuple[str, ...]:
        """Its own meson options: the stable-ABI form, or none."""
        return (ABI3_OPTION,) if self.stable_abi else ()

    @property
    def libc(self) -> str:
        return self.platform.libc

    @property
    def interpreter_tag(self) -> str:
        """The interpreter part of its wheel's tag: cp311, or pp for a
        PyPy (whose version the table does not name)."""
        if self.kind == "pypy":
            return "pp"
        version = table.cpython_version(self.token)
        assert version
        return f"cp{version[0]}{version[1]}"

    @property
    def abi_tag(self) -> str:
        """The ABI part: cp311, cp313t, abi3, or pypy for a PyPy."""
        if self.kind == "pypy":
            return "pypy"
        if self.kind == "stable-abi":
            return "abi3"
        t = "t" if table.is_free_threaded(self.token) else ""
        return self.interpreter_tag + t

    @property
    def tag(self) -> str:
        """cp311-abi3, cp313-cp313t, pp-pypy: what the docs call it."""
        return f"{self.interpreter_tag}-{self.abi_tag}"

    def policy_tag(self) -> str:
        """The platform tag of its architecture's and C library's lowest
        policy, the one its wheel must meet."""
        arch = self.arch.wheel
        if self.libc == "musl":
            return f"musllinux_{MUSL[0]}_{MUSL[1]}_{arch}"
        major, minor = self.arch.manylinux
        return f"manylinux_{major}_{minor}_{arch}"

    def tags(self) -> frozenset[Tag]:
        """Its wheel's tags as judged against an interpreter: at its
        lowest policy.  A PyPy wheel's depend on the PyPy, so it has none
        here (see for_tester)."""
        if self.kind == "pypy":
            return frozenset()
        return frozenset(
            [Tag(self.interpreter_tag, self.abi_tag, self.policy_tag())]
        )

    def matches(self, tags: Iterable[Tag]) -> bool:
        """Whether a built wheel's tags are the ones promised: this
        interpreter and ABI, this architecture and C library, and no
        platform above the lowest policy (audit.check_tags checks that)."""
        tags = list(tags)
        arch = "_" + self.arch.wheel
        prefix = "musllinux_" if self.libc == "musl" else "manylinux"
        for tag in tags:
            if not (
                tag.platform.endswith(arch) and tag.platform.startswith(prefix)
            ):
                return False
            if self.kind == "pypy":
                if not (
                    tag.interpreter.startswith("pp")
                    and tag.abi.startswith("pypy")
                ):
                    return False
            elif (tag.interpreter, tag.abi) != (
                self.interpreter_tag,
                self.abi_tag,
            ):
                return False
        return bool(tags)


@dataclass(frozen=True)
class Tester:
    """An interpreter that tests every wheel that is for it."""

    platform: table.Platform
    token: str

    @property
    def label(self) -> str:
        return f"{self.platform.name}:{self.token}"

    def platforms(self) -> list[str]:
        """The platform tags it takes, best first: every policy of its C
        library for its architecture (the distributions of the table are
        all newer than the lowest policies)."""
        arch = self.platform.arch.wheel
        if self.platform.libc == "musl":
            return [f"musllinux_1_{m}_{arch}" for m in range(MUSL[1], -1, -1)]
        return [
            f"manylinux_2_{m}_{arch}" for m in range(NEWEST_GLIBC_MINOR, 4, -1)
        ]

    def tags(self) -> list[Tag]:
        """The tags it takes, best first, as pip ranks them.  None for a
        PyPy, which takes the PyPy wheel of its own platform."""
        version = table.cpython_version(self.token)
        if version is None:
            return []
        abi = "cp%d%d%s" % (
            *version,
            "t" if table.is_free_threaded(self.token) else "",
        )
        return list(cpython_tags(version, [abi], self.platforms()))

    def takes(self, build: Build) -> int | None:
        """How pip ranks build's wheel for it (0 best), or None when it is
        not for it."""
        if self.platform.arch.name != build.arch.name:
            return None
        if self.platform.libc != build.libc:
            return None
        if table.is_pypy(self.token):
            ok = build.kind == "pypy" and build.platform == self.platform
            return 0 if ok else None
        return self.rank(build.tags())

    def rank(
        self, tags: Iterable[Tag], pypy_tag: str | None = None
    ) -> int | None:
        """How pip ranks a wheel of these tags for it (0 best), or None
        when it is not for it: the one ranker, for the plan's builds and
        for wheel files alike.  A PyPy takes the wheels of its own
        interpreter and ABI tags (pypy_tag, "pp311-pypy311_pp73", as it
        says of itself) for its platform."""
        if table.is_pypy(self.token):
            platforms = set(self.platforms())
            ok = pypy_tag is not None and any(
                f"{t.interpreter}-{t.abi}" == pypy_tag
                and t.platform in platforms
                for t in tags
            )
            return 0 if ok else None
        ranks = _ranks(self)
        found = [ranks[tag] for tag in tags if tag in ranks]
        return min(found) if found else None


@functools.cache
def _ranks(tester: Tester) -> dict[Tag, int]:
    """Each tag a tester takes, with pip's rank of it; worked out once."""
    return {tag: i for i, tag in enumerate(tester.tags())}


@dataclass(frozen=True)
class Plan:
    builds: tuple[Build, ...]
    testers: tuple[Tester, ...]
    order: tuple[table.Platform, ...]  # the table's platforms

    def wheels_for(self, tester: Tester) -> list[Build]:
        """The builds whose wheels are for tester, best first as pip ranks
        them (its own first).  tester need not be one of the table's."""
        ranked = []
        for i, b in enumerate(self.builds):
            rank = tester.takes(b)
            if rank is not None:
                ranked.append((rank, i, b))
        return [b for _, _, b in sorted(ranked, key=lambda x: x[:2])]

    @functools.cached_property
    def runs(self) -> tuple[tuple[Tester, Build], ...]:
        """Every test run: each tester against each wheel that is for it."""
        return tuple(
            (tester, b)
            for tester in self.testers
            for b in self.wheels_for(tester)
        )

    def for_tester(self, tester: Tester) -> list[Build]:
        return [b for t, b in self.runs if t == tester]

    def chosen(self, tester: Tester) -> Build | None:
        """The wheel pip installs for tester, given every wheel."""
        builds = self.wheels_for(tester)
        return builds[0] if builds else None

    def build(self, label: str) -> Build:
        for b in self.builds:
            if b.label == label:
                return b
        raise table.TableError(f"no build {label} in the table")

    def only(self, labels: Sequence[str]) -> Plan:
        """The plan of just the builds named WHERE:VERSION[:abi3], and no
        test run."""
        unknown = [
            x for x in labels if x not in {b.label for b in self.builds}
        ]
        if unknown:
            known = " ".join(b.label for b in self.builds)
            raise table.TableError(
                f"no build {' '.join(unknown)} in the table; the builds are "
                f"{known}"
            )
        return Plan(tuple(self.build(x) for x in labels), (), self.order)

    def platforms(self) -> list[table.Platform]:
        """The platforms this plan uses, in the table's order: those of its
        builds and testers, and the host where a build is cross-compiled
        (its CPython runs the build)."""
        used = {b.platform for b in self.builds}
        used |= {t.platform for t in self.testers}
        if any(b.cross for b in self.builds):
            used |= {p for p in self.order if p.kind == "host"}
        for p in list(used):
            builder = build_python_of(self.order, p)
            if builder is not None:
                used.add(builder)
        return [p for p in self.order if p in used]


def builder_token(token: str) -> str:
    """The host's CPython that runs a cross build for interpreter token:
    the same version ("3.13" for "3.13t": the build's Python code does not
    care how the interpreter it builds for locks)."""
    return token.removesuffix("t")


def cross_compiled(t: table.Table, p: table.Platform, token: str) -> bool:
    """Whether a build of p with interpreter token is cross-compiled: p runs
    only under emulation here, the table names this machine's
    cross-compiler for its architecture, and the host has a CPython of that
    version to run the build (a cross build runs the build's Python code
    natively; PyPy has no such stand-in here)."""
    return (
        p.kind in ("chroot", "source")
        and not p.arch.native
        and p.arch.cross_compiler is not None
        and not table.is_pypy(token)
        and builder_token(token) in t.host().interpreters
    )


def build_python_of(
    platforms: Iterable[table.Platform], p: table.Platform
) -> table.Platform | None:
    """For interpreters built from source for another architecture: the
    row of platforms built for this machine from the same source
    (glibc's), whose interpreter runs their build."""
    if p.kind != "source" or not p.arch.foreign:
        return None
    for q in platforms:
        if (
            q.kind == "source"
            and q.source == p.source
            and not q.arch.foreign
            and q.libc == "glibc"
        ):
            return q
    return None


def builds(t: table.Table) -> list[Build]:
    """Every build the table asks for."""
    planned: list[Build] = []
    abi3_of: dict[tuple[str, str], str] = {}
    for p in t.platforms:
        for token in p.interpreters:
            if table.is_debug(token):
                continue
            cross = cross_compiled(t, p, token)
            if table.is_pypy(token) and "pypy" in p.wheels:
                planned.append(Build(p, token, "pypy"))
            if not table.is_pypy(token) and "per-version" in p.wheels:
                planned.append(Build(p, token, "per-version", cross))
        if "stable-abi" in p.wheels:
            candidates = [
                i
                for i in p.interpreters
                if table.has_stable_abi(i) and not table.is_debug(i)
            ]
            if not candidates:
                raise table.TableError(
                    f"platform {p.name}: wheels has stable-abi but "
                    "interpreters has no CPython 3.10 or newer that is not "
                    "free-threaded"
                )
            oldest = min(
                candidates, key=lambda i: table.cpython_version(i) or (0, 0)
            )
            key = (p.arch.name, p.libc)
            if key in abi3_of:
                raise table.TableError(
                    f"platform {p.name}: {abi3_of[key]} builds the "
                    f"stable-ABI wheel of {p.arch.name} ({p.libc}) already"
                )
            abi3_of[key] = p.name
            planned.append(
                Build(p, oldest, "stable-abi", cross_compiled(t, p, oldest))
            )
    return planned


def testers(t: table.Table) -> list[Tester]:
    """The interpreters that test wheels: every one but the debug builds,
    which the debug builds of the module test instead."""
    return [
        Tester(p, token)
        for p in t.platforms
        for token in p.interpreters
        if not table.is_debug(token)
    ]


def plan(t: table.Table) -> Plan:
    """The whole plan of the table.  Every tester must take a wheel."""
    made = Plan(tuple(builds(t)), tuple(testers(t)), t.platforms)
    for tester in made.testers:
        if made.chosen(tester) is None:
            raise table.TableError(
                f"platform {tester.platform.name}: no wheel of the table is "
                f"for {tester.token}"
            )
    return made
