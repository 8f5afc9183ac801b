"""What is built where, and what each interpreter tests, from the table.

A platform's "wheels" say what its interpreters build: a wheel per CPython
("per-version"), one per PyPy ("pypy"), and the architecture's one
stable-ABI wheel with its oldest CPython from 3.10 on ("stable-abi").
Every interpreter that is not a debug build then tests each wheel that is
for it: its own, and the stable-ABI wheel of its architecture from the
wheel's version on.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass

from . import (
    audit,
    build,
    chroots,
    interpreters,
    jobs,
    places,
    sources,
    table,
)


@dataclass(eq=False)
class Build:
    interp: interpreters.Interpreter
    kind: str  # "per-version", "stable-abi" or "pypy"

    @property
    def label(self) -> str:
        """How --only names it: WHERE:VERSION, or WHERE:VERSION:abi3."""
        where = self.interp.place.name
        return f"{where}:{self.interp.token}" + (
            ":abi3" if self.kind == "stable-abi" else ""
        )

    @property
    def options(self) -> tuple[str, ...]:
        return (build.ABI3_OPTION,) if self.kind == "stable-abi" else ()

    @property
    def arch(self) -> table.Arch:
        return self.interp.place.arch


def place_of(platform: table.Platform) -> places.Place:
    if platform.is_host:
        return places.Host(platform)
    if platform.kind == "source":
        return sources.Built(platform)
    return chroots.Chroot(platform)


def every_interpreter(
    selected: Iterable[table.Platform],
) -> list[interpreters.Interpreter]:
    found = []
    for platform in selected:
        found += interpreters.of(platform, place_of(platform))
    return found


def builds(
    found: list[interpreters.Interpreter],
) -> list[Build]:
    """Every build the table asks for, of the interpreters found."""
    planned = []
    abi3_arches: dict[str, str] = {}
    by_place: dict[str, list[interpreters.Interpreter]] = {}
    for interp in found:
        by_place.setdefault(interp.place.name, []).append(interp)
    for name, interps in by_place.items():
        platform = table.load().platform(name)
        for interp in interps:
            if interp.debug:
                continue
            if interp.pypy and "pypy" in platform.wheels:
                planned.append(Build(interp, "pypy"))
            if not interp.pypy and "per-version" in platform.wheels:
                planned.append(Build(interp, "per-version"))
        if "stable-abi" in platform.wheels:
            candidates = [i for i in interps if i.stable_abi and not i.debug]
            if not candidates:
                raise table.TableError(
                    f"{name} builds the stable-ABI wheel but has no "
                    "CPython 3.10 or newer"
                )
            oldest = min(
                candidates, key=lambda i: table.cpython_version(i.token)
            )
            # One per architecture and C library.
            arch = f"{platform.arch.name} ({platform.libc})"
            if arch in abi3_arches:
                raise table.TableError(
                    f"{name} and {abi3_arches[arch]} both build the "
                    f"stable-ABI wheel of {arch}"
                )
            abi3_arches[arch] = name
            planned.append(Build(oldest, "stable-abi"))
    return planned


def only(planned: list[Build], labels: list[str]) -> list[Build]:
    """The builds named WHERE:VERSION[:abi3]."""
    known = {b.label: b for b in planned}
    unknown = [label for label in labels if label not in known]
    if unknown:
        raise table.TableError(f"no build {' '.join(unknown)} here")
    return [known[label] for label in labels]


def testers(
    found: list[interpreters.Interpreter],
) -> list[interpreters.Interpreter]:
    """The interpreters that test wheels: every one but the debug builds,
    which the debug builds of the module test instead."""
    return [i for i in found if not i.debug]


def wheels_for(
    interp: interpreters.Interpreter, wheels: list[str], log: jobs.Log
) -> list[str]:
    """The wheels among those that are for interp: its own, and the
    stable-ABI one of its architecture that it loads."""
    own = []
    abi3 = []
    for wheel in sorted(wheels):
        if any(interp.accepts(log, tag) for tag in audit.tags(wheel)):
            (abi3 if audit.is_abi3(wheel) else own).append(wheel)
    return own + abi3


def might_be_for(b: Build, interp: interpreters.Interpreter) -> bool:
    """Whether build b may give a wheel for interp, judged before either
    has run (a test run waits for these builds)."""
    if b.arch.name != interp.place.arch.name:
        return False
    if b.interp.place.libc != interp.place.libc:
        return False
    if b.kind == "stable-abi":
        return interp.stable_abi
    return b.interp.token == interp.token
