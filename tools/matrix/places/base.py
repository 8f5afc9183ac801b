"""The one interface of a place where interpreters run: a few methods, and
a record of what it is (Traits).  What the tools do for an interpreter
follows from that record, never from which kind of place it is."""

from __future__ import annotations

import abc
import glob
import os
import re
import shutil
import subprocess
import tempfile
from collections.abc import Sequence

from dataclasses import dataclass, field
from typing import TypedDict, Unpack

from packaging.version import InvalidVersion, Version

from .. import files, jobs, table


class How(TypedDict, total=False):
    """How a command runs at a place, each part with its default: the
    variables asked for besides the place's own (env, none), this
    machine's directories it sees at their own paths (binds, none), where
    it starts (cwd, the place's default), whether its failure fails the
    job (check, True), whether its output is returned rather than logged
    (capture, False), and whether its command line stays out of the log
    (quiet, False)."""

    env: dict[str, str] | None
    binds: Sequence[str]
    cwd: str | None
    check: bool
    capture: bool
    quiet: bool


@dataclass(frozen=True)
class CrossTarget:
    """What cross-compiling the module for a place takes (cross.py): its
    compilers, the sysroot they use (None: their own, Debian's multiarch),
    where pkg-config finds its CPython, and where its sysconfig data is."""

    cc: str
    cxx: str
    sysroot: str | None
    pkgconfig: tuple[str, ...]
    sysconfig: str


@dataclass(frozen=True)
class Traits:
    """What a place is, as the tools that use it need to know it."""

    # How slow its work is, as the job pool orders it (jobs.SPEED).
    speed: int
    # Whether its commands run on this machine as they are, seeing its
    # paths (not inside a chroot).
    runs_here: bool = False
    # Whether this machine's pip installs into its environments (where
    # the interpreter's own pip would run under emulation, or cannot reach
    # an index), choosing wheels for its pip_platforms().
    host_pip: bool = False
    # Whether it has to be made before use (a job makes it); whether
    # making it waits on the network much of its time (it then takes a
    # waiting slot of the job pool, not a CPU's); whether making it goes
    # before everything else that is ready; and the places that must be
    # made before it (by name).
    made_by_job: bool = False
    make_waits: bool = False
    make_first: bool = False
    made_after: tuple[str, ...] = ()
    # Whether command() may name an interpreter of another version than
    # asked for (this machine's python3, where there is no pyenv), which
    # must then be asked its version before it is used.
    commands_guessed: bool = False
    # What a build of the module there needs besides (a compiler); what
    # the suite needs there besides (the C compiler for its interpreters'
    # machine, where the one there builds for another: the suite builds a
    # small library to preload).
    build_env: dict[str, str] = field(default_factory=dict)
    test_env: dict[str, str] = field(default_factory=dict)
    # A directory holding its C library under the name its wheels' modules
    # need it by, where the loader would not find it (musl).
    libc_dir: str | None = None


def pyenv_versions() -> dict[str, str]:
    """This machine's CPythons from pyenv, by minor version: the path of
    the newest patch release of each."""
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        root = jobs.ask(["pyenv", "root"], check=False).stdout.strip()
    found: dict[str, tuple[Version, str]] = {}
    for path in glob.glob(
        os.path.join(root or "/nonexistent", "versions", "3.*")
    ):
        python = os.path.join(path, "bin", "python")
        try:
            version = Version(os.path.basename(path))
        except InvalidVersion:
            continue
        if not os.access(python, os.X_OK):
            continue
        minor = f"{version.major}.{version.minor}"
        if minor not in found or found[minor][0] < version:
            found[minor] = (version, python)
    return {minor: python for minor, (_, python) in found.items()}


def this_machines_python(minor: str | None) -> str:
    """This machine's CPython of that minor version, or its newest one: the
    interpreter that runs pip for an environment elsewhere, whose markers
    pip evaluates for the interpreter it runs on."""
    known = pyenv_versions()
    if minor and minor in known:
        return known[minor]
    if known:
        return known[max(known, key=Version)]
    return shutil.which("python3") or "python3"


def os_release() -> str:
    """This machine's system, as /etc/os-release names it."""
    text = files.read("/etc/os-release") or ""
    m = re.search(r'^PRETTY_NAME="?([^"\n]*)"?$', text, re.M)
    return m[1] if m else "an unknown system"


def dpkg_version(package: str, arch: str) -> str:
    """The version of a Debian package of architecture arch installed on
    this machine."""
    result = jobs.ask(
        ["dpkg-query", "-W", "-f=${Version}", f"{package}:{arch}"],
        check=False,
    )
    if result.returncode != 0 or not result.stdout:
        raise jobs.Failed(f"{package}:{arch} is not installed here")
    return result.stdout


def glibc_minor() -> int:
    """The minor version of this machine's glibc: 36 for 2.36."""
    version = os.confstr("CS_GNU_LIBC_VERSION") or "glibc 2.17"
    return int(version.split()[-1].split(".")[1])


def manylinux_platforms(arch: str, minor: int) -> list[str]:
    """Every manylinux tag for arch from glibc 2.minor down."""
    tags = [f"manylinux_2_{m}_{arch}" for m in range(minor, 4, -1)]
    legacy = ("manylinux2014", "manylinux2010", "manylinux1", "linux")
    return tags + [f"{p}_{arch}" for p in legacy]


def emulator_env(arch: table.Arch) -> dict[str, str]:
    """What qemu needs from the environment to run arch's binaries well.
    Its default Arm CPU has pointer authentication, which it emulates
    slowly: Debian's newer arm64 builds sign every return address, and run
    about 10 to 15 times slower for it.  A Cortex-A72 (a Raspberry Pi 4's
    CPU) has none, and runs the same binaries; the emulator reads QEMU_CPU
    from the environment of every process it starts."""
    if not arch.native and arch.name == "arm64":
        return {"QEMU_CPU": "cortex-a72"}
    return {}


# What running another architecture's binaries takes on this machine.
EMULATOR_PACKAGES = ("qemu-user-static", "binfmt-support")


def binfmt_dir() -> str:
    return "/proc/sys/fs/binfmt_misc"


def register_emulator(arch: table.Arch, log: jobs.Log) -> None:
    """Register qemu's handler for arch's binaries with the kernel, where
    it is not yet (mounting binfmt_misc first if need be)."""
    if arch.native:
        return
    binfmt = binfmt_dir()
    if not os.path.exists(f"{binfmt}/status"):
        log.run(
            ["mount", "-t", "binfmt_misc", "binfmt_misc", binfmt],
            check=False,
            quiet=True,
        )
    handler = f"{binfmt}/qemu-{arch.qemu}"
    if not os.path.exists(handler) and shutil.which("update-binfmts"):
        log.run(
            ["update-binfmts", "--enable", f"qemu-{arch.qemu}"],
            check=False,
            quiet=True,
        )


def cannot_run_arch(arch: table.Arch) -> str | None:
    """Why this machine cannot run arch's binaries, or None.  Asks only:
    register_emulator() is what registers the handler."""
    if arch.native:
        return None
    qemu = arch.qemu
    binfmt = binfmt_dir()
    if not os.path.exists(f"{binfmt}/status"):
        return "binfmt_misc is not mounted here"
    text = files.read(f"{binfmt}/qemu-{qemu}") or ""
    if not re.search(r"(?m)^enabled$", text):
        return f"no {qemu} handler is registered with binfmt_misc"
    # The F flag makes the kernel open the emulator once, at
    # registration, so that it runs inside a chroot that lacks it.
    if not re.search(r"(?m)^flags: .*F", text):
        return (
            f"the {qemu} handler lacks the F flag, so it cannot run in a "
            "chroot"
        )
    return None


class Place(abc.ABC):
    """This machine, a chroot, or an interpreter built from source.  Paths
    handed to run() are paths as seen there; a chroot sees the directories
    bound in at the same paths as this machine."""

    traits: Traits

    def __init__(self, platform: table.Platform) -> None:
        self.platform = platform
        self.name = platform.name
        self.arch = platform.arch
        self.libc = platform.libc

    @property
    def emulated(self) -> bool:
        return not self.arch.native

    def libc_name(self) -> str:
        """The C library as its interpreters' modules name it (NEEDED): the
        only library a wheel's module may need."""
        if self.libc == "musl":
            return f"libc.musl-{self.arch.musl_name}.so.1"
        return "libc.so.6"

    # --- what it holds ------------------------------------------------------

    @abc.abstractmethod
    def command(self, token: str) -> str | None:
        """How interpreter token is started there, or None where it is not
        there."""

    def answers(self, token: str) -> str | None:
        """A file (this machine's path) where what interpreter token says
        of itself may be kept, going when the place is made again."""
        return None

    @abc.abstractmethod
    def environments(self) -> str:
        """Where the environments made there are kept (a path there)."""

    @abc.abstractmethod
    def root(self) -> str:
        """The directory (this machine's path) that holds it."""

    @abc.abstractmethod
    def provenance(self, token: str, log: jobs.Log) -> dict[str, str]:
        """What a build there for interpreter token is made with, for the
        release's BUILDINFO: "built-on" (the place), "c-library" (with
        the package that gave it) and "headers" (the interpreter's)."""

    def cross_target(self, token: str) -> CrossTarget | None:
        """How the module is cross-compiled for its interpreter token
        ("3.11", "3.13t"), or None where it is built where it runs."""
        return None

    def pip_platforms(self) -> list[str]:
        """The platform tags of the wheels its interpreters take, best
        first (for this machine's pip, where traits.host_pip)."""
        return []

    # --- making -------------------------------------------------------------

    def host_packages(self) -> list[str]:
        """The Debian packages this machine needs for it."""
        return list(EMULATOR_PACKAGES) if self.emulated else []

    def prepare(self, log: jobs.Log) -> None:
        """Make this machine able to use it: install the packages it needs
        that are missing, register its emulator.  What cannot be done is
        left for cannot() to say."""
        register_emulator(self.arch, log)

    def cannot(self) -> str | None:
        """Why it cannot be made or used here, or None.  Only asks: it
        changes nothing (prepare() does)."""
        return cannot_run_arch(self.arch)

    def made(self) -> bool:
        """Whether it is made (its stamp is in place)."""
        return True

    def make(self, log: jobs.Log) -> None:
        """Make it, or keep the one in the cache if it is whole."""
        del log

    # --- running ------------------------------------------------------------

    @abc.abstractmethod
    def path(self, inner: str) -> str:
        """This machine's path for the path inner there."""

    @abc.abstractmethod
    def run(
        self,
        log: jobs.Log,
        argv: Sequence[str],
        **how: Unpack[How],
    ) -> subprocess.CompletedProcess[str]:
        """Run a command there, with the variables asked for."""

    def mkdtemp(self, prefix: str, base: str | None = None) -> str:
        """A new directory of this run's own (a path there) that every
        user may search: some tests run a child as another user."""
        base = base or "/tmp"
        path = tempfile.mkdtemp(prefix=prefix, dir=self.path(base))
        os.chmod(path, 0o755)
        return os.path.join(base, os.path.basename(path))

    def remove(self, inner: str) -> None:
        shutil.rmtree(self.path(inner), ignore_errors=True)


class OnThisMachine(Place):
    """A place whose commands run on this machine as they are, seeing its
    paths: this machine itself, or an interpreter built from source.
    Commands get this process's environment, with the variables asked for
    on top."""

    def path(self, inner: str) -> str:
        return inner

    def run(
        self,
        log: jobs.Log,
        argv: Sequence[str],
        **how: Unpack[How],
    ) -> subprocess.CompletedProcess[str]:
        # Everything is here already: binds are not needed.
        return log.run(
            list(argv),
            env=dict(
                os.environ, **emulator_env(self.arch), **(how.get("env") or {})
            ),
            cwd=how.get("cwd"),
            check=how.get("check", True),
            capture=how.get("capture", False),
            quiet=how.get("quiet", False),
        )

    def mkdtemp(self, prefix: str, base: str | None = None) -> str:
        path = tempfile.mkdtemp(prefix=prefix, dir=base)
        os.chmod(path, 0o755)
        return path
