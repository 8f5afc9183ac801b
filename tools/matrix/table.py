"""The platform table, tools/platforms.toml: read once, checked, and
offered as plain records."""

from __future__ import annotations

import functools
import os
import platform as _platform
import subprocess
import tomllib
from dataclasses import dataclass, field

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(TOOLS)
TABLE = os.path.join(TOOLS, "platforms.toml")

WHEEL_KINDS = ("per-version", "stable-abi", "pypy")
# The stable ABI this module is built for: every CPython from here on.
STABLE_ABI_SINCE = (3, 10)


class TableError(Exception):
    pass


@dataclass(frozen=True)
class Arch:
    name: str  # Debian's
    wheel: str  # as wheel tags spell it
    qemu: str
    native_on: tuple[str, ...]
    manylinux: tuple[int, int]  # the lowest policy its wheels must meet

    @property
    def native(self) -> bool:
        """Whether this machine runs its binaries without emulation."""
        host = host_arch()
        return self.name == host or host in self.native_on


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
    suite: str = ""
    packages: tuple[str, ...] = field(default=())
    source: str = ""  # a source build's [source.NAME]
    configure: tuple[str, ...] = field(default=())
    libc: str = "glibc"

    @property
    def is_host(self) -> bool:
        return self.kind == "host"


def is_debug(token: str) -> bool:
    return token.endswith("-dbg")


def is_free_threaded(token: str) -> bool:
    """Whether token names a free-threaded CPython ("3.13t")."""
    return not is_pypy(token) and token.removesuffix("-dbg").endswith("t")


def is_pypy(token: str) -> bool:
    return token.startswith("pypy")


def cpython_version(token: str) -> tuple[int, int] | None:
    """(3, 11) for "3.11" and "3.11-dbg", None for PyPy."""
    if is_pypy(token):
        return None
    major, minor = token.removesuffix("-dbg").removesuffix("t").split(".")
    return int(major), int(minor)


def has_stable_abi(token: str) -> bool:
    """Whether the interpreter loads, and can build, abi3 modules (a
    free-threaded build has no stable ABI before 3.15)."""
    version = cpython_version(token)
    if version is None or is_free_threaded(token):
        return False
    return version >= STABLE_ABI_SINCE


@functools.cache
def host_arch() -> str:
    """This machine's architecture, as Debian names it."""
    try:
        out = subprocess.run(
            ["dpkg", "--print-architecture"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        if out:
            return out
    except (OSError, subprocess.CalledProcessError):
        pass
    # Not Debian: the architecture whose wheel name the kernel gives.
    machine = _platform.machine()
    with open(TABLE, "rb") as f:
        for name, row in tomllib.load(f)["arch"].items():
            if row["wheel"] == machine:
                return name
    return machine


@dataclass(frozen=True)
class Table:
    arches: dict[str, Arch]
    platforms: tuple[Platform, ...]
    suites: dict[str, str]  # how the docs name each Debian suite
    sources: dict[str, Source]

    def platform(self, name: str) -> Platform:
        for row in self.platforms:
            if row.name == name:
                return row
        raise TableError(f"no platform named {name} in {TABLE}")

    def chroots(self) -> list[Platform]:
        return [p for p in self.platforms if p.kind == "chroot"]


def _arch(name: str, row: dict) -> Arch:
    try:
        major, minor = row["manylinux"].split("_")
        return Arch(
            name=name,
            wheel=row["wheel"],
            qemu=row["qemu"],
            native_on=tuple(row["native-on"]),
            manylinux=(int(major), int(minor)),
        )
    except (KeyError, ValueError) as exc:
        raise TableError(f"arch.{name}: {exc!r}") from None


@functools.cache
def load(path: str = TABLE) -> Table:
    with open(path, "rb") as f:
        data = tomllib.load(f)
    arches = {name: _arch(name, row) for name, row in data["arch"].items()}
    platforms = []
    for row in data["platform"]:
        name = row.get("name", "?")
        kind = row.get("kind")
        if kind not in ("host", "chroot", "source"):
            raise TableError(
                f"platform {name}: kind must be host, chroot or source"
            )
        if kind != "chroot":
            arch_name = host_arch()
        else:
            arch_name = row["arch"]
        if arch_name not in arches:
            raise TableError(f"platform {name}: no arch.{arch_name}")
        wheels = frozenset(row.get("wheels", []))
        unknown = wheels - set(WHEEL_KINDS)
        if unknown:
            raise TableError(f"platform {name}: unknown wheels {unknown}")
        platforms.append(
            Platform(
                name=name,
                kind=kind,
                arch=arches[arch_name],
                interpreters=tuple(row["interpreters"]),
                wheels=wheels,
                suite=row.get("suite", ""),
                packages=tuple(row.get("packages", [])),
                source=row.get("source", ""),
                configure=tuple(row.get("configure", [])),
                libc=row.get("libc", "glibc"),
            )
        )
    names = [p.name for p in platforms]
    if len(set(names)) != len(names):
        raise TableError("two platforms have the same name")
    if [p.kind for p in platforms].count("host") != 1:
        raise TableError("there must be exactly one host platform")
    suites = dict(data.get("suite", {}))
    sources = {
        n: Source(n, r["path"], r["sha256"])
        for n, r in data.get("source", {}).items()
    }
    for p in platforms:
        if p.kind == "chroot" and p.suite not in suites:
            raise TableError(
                f"platform {p.name}: no [suite] name for {p.suite}"
            )
        if p.kind == "source" and p.source not in sources:
            raise TableError(f"platform {p.name}: no [source.{p.source}]")
        if p.libc not in ("glibc", "musl"):
            raise TableError(f"platform {p.name}: libc is glibc or musl")
    return Table(
        arches=arches,
        platforms=tuple(platforms),
        suites=suites,
        sources=sources,
    )
