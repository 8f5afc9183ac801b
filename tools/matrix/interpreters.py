"""Every interpreter of the platform table: where it runs, how it is
started there, and what its wheels' tags are."""

from __future__ import annotations

import glob
import json
import os
import shutil
import subprocess
from dataclasses import dataclass

from packaging.tags import Tag
from packaging.version import Version

from . import chroots, files, jobs, places, table

# What an interpreter says of itself: its version, its implementation, and
# the interpreter and ABI parts of its wheels' tags.
DESCRIBE = r"""
import json, platform, sys, sysconfig
v = "%d%d" % sys.version_info[:2]
if sys.implementation.name == "pypy":
    soabi = sysconfig.get_config_var("SOABI")  # pypy311-pp73-x86_64-linux-gnu
    interpreter, abi = "pp" + v, "_".join(soabi.split("-")[:2])
else:
    interpreter, abi = "cp" + v, "cp" + v + sys.abiflags
print(json.dumps({
    "version": platform.python_version(),
    "implementation": sys.implementation.name,
    "pypy": ".".join(map(str, getattr(sys, "pypy_version_info", ())[:3])),
    "interpreter": interpreter,
    "abi": abi,
}))
"""


@dataclass(eq=False)
class Interpreter:
    place: places.Place
    token: str  # "3.11", "3.14-dbg", "pypy3", as the table names it
    command: str  # how it is started there

    @property
    def label(self) -> str:
        return f"{self.token} ({self.place.name}, {self.place.arch.wheel})"

    @property
    def debug(self) -> bool:
        return table.is_debug(self.token)

    @property
    def pypy(self) -> bool:
        return table.is_pypy(self.token)

    @property
    def stable_abi(self) -> bool:
        return table.has_stable_abi(self.token)

    @property
    def emulated(self) -> bool:
        return self.place.emulated

    def describe(self, log: jobs.Log) -> dict:
        """What the interpreter says of itself, asked once.  In a chroot
        the answer is kept inside it (so that it goes when the chroot is
        made again), written through a name of its own."""
        if hasattr(self, "_described"):
            return self._described
        keep = None
        if isinstance(self.place, chroots.Chroot):
            keep = self.place.path(f"/etc/fsclobber-describe-{self.token}")
            text = files.read(keep)
            if text:
                self._described = json.loads(text)
                return self._described
        out = self.place.run(
            log, [self.command, "-c", DESCRIBE], capture=True, quiet=True
        ).stdout
        self._described = json.loads(out)
        if keep:
            files.write_atomic(keep, out)
        return self._described

    def tag(self, log: jobs.Log) -> str:
        """The interpreter and ABI parts of its wheels' tags, such as
        cp311-cp311 or pp311-pypy311_pp73."""
        d = self.describe(log)
        return f"{d['interpreter']}-{d['abi']}"

    def python_version(self, log: jobs.Log) -> Version:
        return Version(self.describe(log)["version"])

    def accepts(self, log: jobs.Log, tag: Tag) -> bool:
        """Whether a wheel of this tag is for this interpreter (on its
        architecture): its own tag, or abi3 of an older or equal CPython."""
        d = self.describe(log)
        if not tag.platform.endswith("_" + self.place.arch.wheel):
            return False
        # A musllinux wheel needs musl, any other Linux wheel glibc.
        musl_wheel = tag.platform.startswith("musllinux_")
        if musl_wheel != (self.place.libc == "musl"):
            return False
        if tag.interpreter == d["interpreter"] and tag.abi == d["abi"]:
            return True
        # The stable ABI: none for PyPy, nor for a free-threaded 3.13.
        if tag.abi != "abi3" or not self.stable_abi:
            return False
        since = int(tag.interpreter.removeprefix("cp3"))
        own = int(d["interpreter"].removeprefix("cp3"))
        return tag.interpreter.startswith("cp3") and since <= own


def pyenv_versions() -> dict[str, str]:
    """This machine's CPythons from pyenv, by minor version: the path of
    the newest patch release of each."""
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        root = subprocess.run(
            ["pyenv", "root"], capture_output=True, text=True
        ).stdout.strip()
    found: dict[str, tuple[Version, str]] = {}
    for path in glob.glob(
        os.path.join(root or "/nonexistent", "versions", "3.*")
    ):
        python = os.path.join(path, "bin", "python")
        name = os.path.basename(path)
        try:
            version = Version(name)
        except ValueError:
            continue
        if not os.access(python, os.X_OK):
            continue
        minor = f"{version.major}.{version.minor}"
        if minor not in found or found[minor][0] < version:
            found[minor] = (version, python)
    return {minor: python for minor, (_, python) in found.items()}


def host_command(token: str) -> str | None:
    """The host's interpreter for token: pyenv's, or python3 where there
    is no pyenv and it is that version."""
    known = pyenv_versions()
    if known:
        return known.get(token)
    python3 = shutil.which("python3")
    if python3:
        out = subprocess.run(
            [
                python3,
                "-c",
                "import sys; print('%d.%d' % sys.version_info[:2])",
            ],
            capture_output=True,
            text=True,
        ).stdout.strip()
        if out == token:
            return python3
    return None


def of(
    platform: table.Platform, place: places.Place | None = None
) -> list[Interpreter]:
    """The interpreters of one platform that are there (all of a chroot's,
    and those of the host's this machine has)."""
    if platform.is_host:
        place = place or places.Host(platform)
        found = []
        for token in platform.interpreters:
            path = host_command(token)
            if path:
                found.append(Interpreter(place, token, path))
        return found
    if platform.kind == "source":
        from . import sources

        built = place or sources.Built(platform)
        return [
            Interpreter(built, token, built.command(token))
            for token in platform.interpreters
        ]
    place = place or chroots.Chroot(platform)
    return [
        Interpreter(place, token, chroots.command(token))
        for token in platform.interpreters
    ]


def host_python(path: str) -> Interpreter:
    """An interpreter of this machine named by its path, such as a venv's
    python that a script hands over.  A name without a path is looked up
    where the caller would find it."""
    if os.sep not in path:
        caller = os.environ.get("FSCLOBBER_CALLER_PATH")
        path = shutil.which(path, path=caller) or path
    # The interpreter itself, not a launcher in front of it (pyenv's
    # shims); a venv's python stays the venv's.
    out = subprocess.run(
        [
            path,
            "-c",
            "import sys; print('%d.%d' % sys.version_info[:2]); "
            "print(sys.executable)",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split("\n")
    # One built from source is run as its platform's own, with that
    # platform's environments.
    from . import sources

    for platform in table.load().platforms:
        if platform.kind != "source":
            continue
        built = sources.Built(platform)
        for token in platform.interpreters:
            if os.path.realpath(built.command(token)) == os.path.realpath(
                out[1]
            ):
                return Interpreter(built, token, built.command(token))
    host = table.load().platform("host")
    return Interpreter(places.Host(host), out[0], out[1])


def newest_host_python(minor: str | None) -> str:
    """This machine's CPython of that minor version, or its newest one: the
    interpreter that runs pip for an environment elsewhere, whose markers
    pip evaluates for the interpreter it runs on."""
    known = pyenv_versions()
    if minor and minor in known:
        return known[minor]
    if known:
        return known[max(known, key=lambda m: Version(m))]
    return shutil.which("python3") or "python3"
