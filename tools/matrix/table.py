"""The platform table, tools/platforms.toml: read once, checked strictly,
and offered as plain records.

Every key of every row is known: an unknown key is refused with the
nearest known one, a missing key with its row, and every value is checked
for its kind.  Nothing here starts a process or looks at the machine but
for its architecture (the kernel's name for it).
"""

from __future__ import annotations

import difflib
import functools
import os
import platform as _platform
import re
import tomllib
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(TOOLS)
TABLE = os.path.join(TOOLS, "platforms.toml")


def tool(name: str) -> str:
    """A command of tools/, by its name."""
    return os.path.join(TOOLS, name)


KINDS = ("host", "chroot", "source")
WHEEL_KINDS = ("per-version", "stable-abi", "pypy")
LIBCS = ("glibc", "musl")
ENDIANS = ("little", "big")
# The stable ABI this module is built for: every CPython from here on.
STABLE_ABI_SINCE = (3, 10)
# How the table names an interpreter: "3.11" (CPython 3.11), "3.13t" (its
# free-threaded build), "3.14-dbg" (its debug build), "pypy3" (PyPy).
TOKEN = re.compile(r"3\.\d+t?(-dbg)?|pypy3")


class TableError(Exception):
    pass


@dataclass(frozen=True)
class Arch:
    name: str  # Debian's
    wheel: str  # as wheel tags spell it
    qemu: str
    native_on: tuple[str, ...]
    manylinux: tuple[int, int]  # the lowest policy its wheels must meet
    host: str  # this machine's architecture, as Debian names it
    triplet: str = ""  # GNU's, and Debian's multiarch name
    cpu_family: str = ""  # meson's
    endian: str = "little"
    # The Debian package of this machine's C++ cross-compiler for it.
    cross_compiler: str | None = None
    # The prefix of this machine's compilers for it (i686-linux-gnu-gcc
    # for i386), where it is not the triplet.
    compiler_prefix: str = ""
    # How musl's C library names it: libc.musl-NAME.so.1.
    musl_name: str = ""

    @property
    def compilers(self) -> str:
        """The prefix of this machine's compilers for it."""
        return self.compiler_prefix or self.triplet

    @property
    def native(self) -> bool:
        """Whether this machine runs its binaries without emulation."""
        return self.name == self.host or self.host in self.native_on

    @property
    def foreign(self) -> bool:
        """Whether it is another architecture than this machine's, run
        natively here or not: what is built for it is cross-compiled."""
        return self.name != self.host


@dataclass(frozen=True)
class Source:
    name: str
    path: str  # in the Debian mirror's pool
    sha256: str


@dataclass(frozen=True)
class Platform:
    name: str
    kind: str  # "host", "chroot" or "source"
    arch: Arch
    interpreters: tuple[str, ...]
    wheels: frozenset[str]
    packages: tuple[str, ...] = ()
    suite: str = ""  # a chroot's Debian suite
    source: str = ""  # a source build's [source.NAME]
    configure: tuple[str, ...] = ()
    libc: str = "glibc"
    # A source build's [source.NAME] of its C library's own source, built
    # for it here (musl for an architecture Debian has no musl-dev for).
    libc_source: str = ""


def is_debug(token: str) -> bool:
    return token.endswith("-dbg")


def is_pypy(token: str) -> bool:
    return token.startswith("pypy")


def is_free_threaded(token: str) -> bool:
    """Whether token names a free-threaded CPython ("3.13t")."""
    return not is_pypy(token) and token.removesuffix("-dbg").endswith("t")


def cpython_version(token: str) -> tuple[int, int] | None:
    """(3, 11) for "3.11", "3.11t" and "3.11-dbg"; None for PyPy."""
    if is_pypy(token):
        return None
    major, minor = token.removesuffix("-dbg").removesuffix("t").split(".")
    return int(major), int(minor)


def has_stable_abi(token: str) -> bool:
    """Whether the interpreter loads, and can build, abi3 modules: a
    CPython from 3.10 on that is not free-threaded (a free-threaded build
    loads no abi3 module)."""
    version = cpython_version(token)
    if version is None or is_free_threaded(token):
        return False
    return version >= STABLE_ABI_SINCE


def machine_arch(arches: Mapping[str, Mapping[str, Any]]) -> str:
    """This machine's architecture as Debian names it: the [arch] row whose
    wheel name is the kernel's name for the machine."""
    machine = _platform.machine()
    for name, row in arches.items():
        if row.get("wheel") == machine:
            return name
    return machine


@dataclass(frozen=True)
class Table:
    arches: dict[str, Arch]
    platforms: tuple[Platform, ...]
    suites: dict[str, str]  # how the docs name each Debian suite
    sources: dict[str, Source]
    host_arch: str

    def platform(self, name: str) -> Platform:
        for row in self.platforms:
            if row.name == name:
                return row
        raise TableError(f"no platform named {name} in the table")

    def host(self) -> Platform:
        (host,) = [p for p in self.platforms if p.kind == "host"]
        return host

    def distribution(self, p: Platform) -> str | None:
        """How the docs name where a platform's interpreters come from: a
        chroot's Debian suite, "built from source", or None for the
        host's (the docs name each)."""
        if p.kind == "chroot":
            return self.suites[p.suite]
        if p.kind == "source":
            return "built from source"
        return None


# --- checking ----------------------------------------------------------


class _Row:
    """One table or row being read: every key taken is checked, and what is
    left over at the end is refused with the nearest known key."""

    def __init__(self, where: str, data: object) -> None:
        if not isinstance(data, dict):
            raise TableError(f"{where}: must be a table of keys")
        self.where = where
        self.data: dict[str, Any] = data
        self.known: list[str] = []
        # Every key the row may have, where that is known before they are
        # read: a key of these is never taken for a misspelling.
        self.allowed: set[str] = set()

    def _get(
        self, key: str, required: bool, check: Callable[[Any], bool], what: str
    ) -> Any:
        self.known.append(key)
        if key not in self.data:
            if required:
                # A misspelt key is named as such, not as a missing one.
                others = [
                    k
                    for k in self.data
                    if k not in self.known and k not in self.allowed
                ]
                near = difflib.get_close_matches(key, others, n=1)
                if near:
                    raise TableError(
                        f"{self.where}: unknown key {near[0]!r} (did you "
                        f"mean {key!r}?)"
                    )
                raise TableError(f"{self.where}: missing key {key!r}")
            return None
        value = self.data[key]
        if not check(value):
            raise TableError(f"{self.where}: {key} must be {what}")
        return value

    def text(self, key: str, required: bool = True) -> str | None:
        value: str | None = self._get(
            key,
            required,
            lambda v: isinstance(v, str) and v != "",
            "a non-empty string",
        )
        return value

    def texts(self, key: str, required: bool = True) -> list[str] | None:
        value: list[str] | None = self._get(
            key,
            required,
            lambda v: (
                isinstance(v, list)
                and all(isinstance(s, str) and s for s in v)
            ),
            "a list of non-empty strings",
        )
        return value

    def finish(self) -> None:
        unknown = sorted(set(self.data) - set(self.known))
        for key in unknown:
            near = difflib.get_close_matches(key, self.known, n=1)
            hint = f" (did you mean {near[0]!r}?)" if near else ""
            known = ", ".join(sorted(self.known))
            raise TableError(
                f"{self.where}: unknown key {key!r}{hint}; the keys are "
                f"{known}"
            )


def _choice(where: str, key: str, value: str, choices: tuple[str, ...]) -> str:
    if value not in choices:
        near = difflib.get_close_matches(value, choices, n=1)
        hint = f" (did you mean {near[0]!r}?)" if near else ""
        raise TableError(
            f"{where}: {key} {value!r} is not one of "
            f"{', '.join(choices)}{hint}"
        )
    return value


def _arch(name: str, data: object, host: str) -> Arch:
    where = f"arch.{name}"
    row = _Row(where, data)
    wheel = row.text("wheel")
    qemu = row.text("qemu")
    native_on = row.texts("native-on")
    policy = row.text("manylinux")
    triplet = row.text("triplet")
    cpu_family = row.text("cpu-family")
    endian = _choice(where, "endian", row.text("endian") or "", ENDIANS)
    cross = row.text("cross-compiler", required=False)
    prefix = row.text("compiler-prefix", required=False)
    musl_name = row.text("musl-name", required=False)
    row.finish()
    assert wheel and qemu and native_on is not None and policy
    assert triplet and cpu_family
    m = re.fullmatch(r"(\d+)_(\d+)", policy)
    if not m:
        raise TableError(f'{where}: manylinux must be like "2_17"')
    return Arch(
        name,
        wheel,
        qemu,
        tuple(native_on),
        (int(m[1]), int(m[2])),
        host,
        triplet,
        cpu_family,
        endian,
        cross,
        prefix or "",
        musl_name or wheel,
    )


# The keys each kind of row takes besides name, kind, interpreters and
# wheels (required) and packages (optional): (key, required).
KIND_KEYS: dict[str, tuple[tuple[str, bool], ...]] = {
    "host": (),
    "chroot": (("suite", True), ("arch", True)),
    "source": (
        ("source", True),
        ("libc", True),
        ("configure", False),
        ("arch", False),
        ("libc-source", False),
    ),
}


def _platform_row(
    index: int, data: object, t: dict[str, Any], host: str
) -> Platform:
    name = data.get("name") if isinstance(data, dict) else None
    where = (
        f"platform {name}" if isinstance(name, str) else f"platform #{index}"
    )
    row = _Row(where, data)
    row.allowed = {"name", "kind", "interpreters", "wheels", "packages"}
    row.allowed |= {key for keys in KIND_KEYS.values() for key, _ in keys}
    name = row.text("name")
    kind = _choice(where, "kind", row.text("kind") or "", KINDS)
    interpreters = row.texts("interpreters") or []
    wheels = row.texts("wheels")
    packages = row.texts("packages", required=False) or []
    values: dict[str, Any] = {}
    for key, required in KIND_KEYS[kind]:
        if key == "configure":
            values[key] = row.texts(key, required)
        else:
            values[key] = row.text(key, required)
    row.finish()
    assert name and wheels is not None
    if not interpreters:
        raise TableError(f"{where}: interpreters must name at least one")
    for token in interpreters:
        if not TOKEN.fullmatch(token):
            raise TableError(
                f"{where}: interpreter {token!r} is not like 3.11, 3.13t, "
                "3.14-dbg or pypy3"
            )
    for wheel in wheels:
        _choice(where, "wheels", wheel, WHEEL_KINDS)
    arch_name = values.get("arch") or host
    if arch_name not in t["arches"]:
        raise TableError(f"{where}: arch {arch_name!r} has no [arch] row")
    if kind == "chroot" and values["suite"] not in t["suites"]:
        raise TableError(
            f"{where}: suite {values['suite']!r} has no name in [suite]"
        )
    if kind == "source":
        if values["source"] not in t["sources"]:
            raise TableError(
                f"{where}: source {values['source']!r} has no [source] row"
            )
        _choice(where, "libc", values["libc"], LIBCS)
        libc_source = values.get("libc-source")
        if libc_source and libc_source not in t["sources"]:
            raise TableError(
                f"{where}: libc-source {libc_source!r} has no [source] row"
            )
        if libc_source and values["libc"] != "musl":
            raise TableError(f"{where}: libc-source is for musl only")
    return Platform(
        name=name,
        kind=kind,
        arch=t["arches"][arch_name],
        interpreters=tuple(interpreters),
        wheels=frozenset(wheels),
        packages=tuple(packages),
        suite=values.get("suite") or "",
        source=values.get("source") or "",
        configure=tuple(values.get("configure") or ()),
        libc=values.get("libc") or "glibc",
        libc_source=values.get("libc-source") or "",
    )


def parse(data: dict[str, Any], host_arch: str | None = None) -> Table:
    """The table from the parsed TOML, checked; host_arch is this
    machine's architecture (by default what its kernel says)."""
    top = _Row("the table", data)
    top._get("suite", True, lambda v: isinstance(v, dict), "a table")
    top._get("arch", True, lambda v: isinstance(v, dict), "a table")
    top._get("platform", True, lambda v: isinstance(v, list), "a list")
    top._get("source", False, lambda v: isinstance(v, dict), "a table")
    top.finish()
    host = host_arch or machine_arch(data["arch"])
    suites = {}
    for suite, label in data["suite"].items():
        if not isinstance(label, str) or not label:
            raise TableError(f"suite.{suite}: must be a non-empty string")
        suites[suite] = label
    arches = {n: _arch(n, row, host) for n, row in data["arch"].items()}
    sources = {}
    for n, r in data.get("source", {}).items():
        row = _Row(f"source.{n}", r)
        path, sha256 = row.text("path"), row.text("sha256")
        row.finish()
        assert path and sha256
        if not re.fullmatch(r"[0-9a-f]{64}", sha256):
            raise TableError(f"source.{n}: sha256 must be 64 hex digits")
        sources[n] = Source(n, path, sha256)
    t = {"arches": arches, "suites": suites, "sources": sources}
    platforms = [
        _platform_row(i, row, t, host)
        for i, row in enumerate(data["platform"], 1)
    ]
    names = [p.name for p in platforms]
    for name in names:
        if names.count(name) > 1:
            raise TableError(f"platform {name}: two rows have this name")
    hosts = [p.name for p in platforms if p.kind == "host"]
    if len(hosts) != 1:
        raise TableError(
            f"there must be exactly one host platform, not {len(hosts)}"
        )
    return Table(arches, tuple(platforms), suites, sources, host)


@functools.cache
def load(path: str = TABLE, host_arch: str | None = None) -> Table:
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except tomllib.TOMLDecodeError as exc:
        raise TableError(f"{path}: {exc}") from None
    return parse(data, host_arch)
