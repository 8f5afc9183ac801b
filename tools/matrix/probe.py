"""What this machine really has: which places of a plan it can use (a
chroot it can make, an interpreter it can build), which interpreters they
hold, and what each says of itself.  The only module that asks.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Any, TextIO

from . import derive, files, jobs, places, table

# What an interpreter says of itself: its version, its implementation, the
# interpreter and ABI parts of its wheels' tags, and the values of the
# requirement markers that pick its lines of a lock (those of PEP 508 but
# the kernel's release and version, which no lock's marker reads and which
# would make its environments anew on each kernel).
DESCRIBE = r"""
import json, os, platform, sys, sysconfig
i = sys.implementation.version
implementation_version = "%d.%d.%d" % i[:3] + (
    "" if i.releaselevel == "final" else i.releaselevel[0] + str(i.serial)
)
v = "%d%d" % sys.version_info[:2]
if sys.implementation.name == "pypy":
    soabi = sysconfig.get_config_var("SOABI")  # pypy311-pp73-x86_64-linux-gnu
    interpreter, abi = "pp" + v, "_".join(soabi.split("-")[:2])
else:
    interpreter, abi = "cp" + v, "cp" + v + sys.abiflags
print(json.dumps({
    "version": platform.python_version(),
    "minor": "%d.%d" % sys.version_info[:2],
    "implementation": sys.implementation.name,
    "pypy": ".".join(map(str, getattr(sys, "pypy_version_info", ())[:3])),
    "interpreter": interpreter,
    "abi": abi,
    "markers": {
        "implementation_name": sys.implementation.name,
        "implementation_version": implementation_version,
        "os_name": os.name,
        "platform_machine": platform.machine(),
        "platform_python_implementation": platform.python_implementation(),
        "platform_system": platform.system(),
        "python_full_version": platform.python_version(),
        "python_version": "%d.%d" % sys.version_info[:2],
        "sys_platform": sys.platform,
    },
}))
"""


@dataclass(eq=False)
class Interpreter:
    place: places.Place
    token: str  # "3.11", "3.14-dbg", "pypy3", as the table names it
    command: str  # how it is started there
    _described: dict[str, Any] | None = field(default=None, repr=False)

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

    def describe(self, log: jobs.Log) -> dict[str, Any]:
        """What the interpreter says of itself, asked once.  Where the
        place keeps answers, it is kept there (so that it goes when the
        place is made again), written through a name of its own."""
        if self._described is not None:
            return self._described
        keep = self.place.answers(self.token)
        text = files.read(keep) if keep else None
        # An answer kept by an older version of this says less.
        if text is None or '"markers"' not in text:
            text = self.place.run(
                log, [self.command, "-c", DESCRIBE], capture=True, quiet=True
            ).stdout
            if keep:
                files.write_atomic(keep, text)
        described: dict[str, Any] = json.loads(text)
        self._described = described
        return described

    def markers(self, log: jobs.Log) -> dict[str, str]:
        """The values of requirement markers for it."""
        found: dict[str, str] = self.describe(log)["markers"]
        return found

    def tag(self, log: jobs.Log) -> str:
        """The interpreter and ABI parts of its wheels' tags, such as
        cp311-cp311 or pp311-pypy311_pp73."""
        d = self.describe(log)
        return f"{d['interpreter']}-{d['abi']}"

    def minor(self, log: jobs.Log) -> str:
        """Its version without the patch release: "3.11"."""
        minor: str = self.describe(log)["minor"]
        return minor


def interpreters(place: places.Place, log: jobs.Log) -> list[Interpreter]:
    """The interpreters of the place's platform that are there: all of a
    made chroot's or built interpreter's, and those of the host's that this
    machine has (a python3 standing in for pyenv only if it is that
    version)."""
    found = []
    for token in place.platform.interpreters:
        command = place.command(token)
        if command is None:
            continue
        interp = Interpreter(place, token, command)
        if place.commands_guessed and not _is_version(interp, log):
            continue
        found.append(interp)
    return found


def _is_version(interp: Interpreter, log: jobs.Log) -> bool:
    try:
        return interp.minor(log) == interp.token
    except (jobs.Failed, json.JSONDecodeError, OSError):
        return False


@dataclass
class Here:
    """The places of a plan that this machine can use, and why each other
    one is left out."""

    places: dict[str, places.Place]
    skipped: list[str]

    def interpreters(self, log: jobs.Log) -> list[Interpreter]:
        """Every interpreter of those places, in the table's order (after
        their places are made)."""
        found: list[Interpreter] = []
        for place in self.places.values():
            found += interpreters(place, log)
        return found

    def interpreter(
        self, found: list[Interpreter], platform: str, token: str
    ) -> Interpreter | None:
        for interp in found:
            if interp.place.name == platform and interp.token == token:
                return interp
        return None


def here(
    t: table.Table,
    plan: derive.Plan,
    *,
    no_emulation: bool = False,
    out: TextIO | None = None,
) -> Here:
    """The places of the plan this machine can use, saying on out
    (standard error) in one line why each other one is left out."""
    out = out or sys.stderr
    log = jobs.Log("can", direct=True)
    usable: dict[str, places.Place] = {}
    skipped = []
    for platform in plan.platforms():
        if no_emulation and not platform.arch.native:
            continue
        place = places.of(platform, t)
        place.prepare(log)
        why = place.cannot()
        if why:
            line = f"skipping the interpreters of {platform.name}: {why}"
            skipped.append(line)
            print(f"--- {line}", file=out, flush=True)
            continue
        usable[platform.name] = place
    return Here(usable, skipped)


def host_python(t: table.Table, path: str) -> Interpreter:
    """An interpreter of this machine named by its path, such as a venv's
    python that a script hands over.  A name without a path is looked up
    where the caller would find it.  One built from source is run as its
    platform's own, with that platform's environments."""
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
    for platform in t.platforms:
        place = places.of(platform, t)
        for token in platform.interpreters:
            command = place.command(token)
            if (
                command
                and os.path.isabs(command)
                and os.path.realpath(command) == os.path.realpath(out[1])
            ):
                return Interpreter(place, token, command)
    return Interpreter(places.host(t), out[0], out[1])


def host_pip_python(t: table.Table, minor: str) -> str:
    """This machine's CPython of that minor version, or its newest one: the
    interpreter that runs pip for an environment elsewhere, whose markers
    pip evaluates for the interpreter it runs on."""
    return places.host(t).newest(minor)
