"""What this machine can do of a plan: the places it can use (each made
ready first, then asked what it lacks), the interpreters they hold, and
the jobs that make the places.  The one factory of places, and the only
module that asks the machine.
"""

from __future__ import annotations

import functools
import os
import shutil
import sys
from dataclasses import dataclass
from typing import NamedTuple, TextIO

from . import derive, jobs, table
from .interpreter import Interpreter
from .places.base import Place
from .places.built import Built
from .places.chroot import Chroot
from .places.host import Host


class Wheel(NamedTuple):
    """A build of the plan that this machine can make: built by builder
    (this machine's CPython of the same version, for a cross build) for
    target."""

    build: derive.Build
    builder: Interpreter
    target: Interpreter


# The kinds of place, by the kind of the table's row.
KINDS = {"host": Host, "chroot": Chroot}


def place_of(platform: table.Platform, t: table.Table) -> Place:
    """The place of a platform of table t."""
    kind = KINDS.get(platform.kind)
    return kind(platform) if kind else Built(platform, t)


def host(t: table.Table) -> Place:
    """This machine, as table t names it."""
    return Host(t.host())


def interpreters(place: Place, log: jobs.Log) -> list[Interpreter]:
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
        if place.traits.commands_guessed and not interp.is_its_version(log):
            continue
        found.append(interp)
    return found


def usable(
    t: table.Table,
    plan: derive.Plan,
    *,
    no_emulation: bool = False,
    out: TextIO | None = None,
) -> tuple[dict[str, Place], list[str]]:
    """The places of the plan this machine can use, each made ready first
    (prepare), and why each other one is left out, said on out (standard
    error) in one line each."""
    out = out or sys.stderr
    log = jobs.Log("can", direct=True)
    found: dict[str, Place] = {}
    skipped = []
    for platform in plan.platforms():
        if no_emulation and not platform.arch.native:
            continue
        place = place_of(platform, t)
        place.prepare(log)
        why = place.cannot()
        if why:
            line = f"skipping the interpreters of {platform.name}: {why}"
            skipped.append(line)
            print(f"--- {line}", file=out, flush=True)
            continue
        found[platform.name] = place
    return found, skipped


class Tested(NamedTuple):
    """An interpreter here that tests the wheels that are for it: the
    plan's tester it is."""

    tester: derive.Tester
    interp: Interpreter


@dataclass
class Matrix:
    """What one run does here: the plan, the places this machine can use,
    their interpreters, the jobs that make the places, and the plan's
    builds and testers whose interpreters are here, each with them."""

    t: table.Table
    plan: derive.Plan
    places: dict[str, Place]
    skipped: list[str]
    found: list[Interpreter]
    place_jobs: dict[str, jobs.Job[None]]
    builds: list[Wheel]
    testers: list[Tested]

    @classmethod
    def of(
        cls,
        t: table.Table,
        plan: derive.Plan,
        *,
        no_emulation: bool = False,
    ) -> Matrix:
        """The plan as this machine can carry it out: each place it can
        use, made by a job of its own that everything there waits for."""
        places, skipped = usable(t, plan, no_emulation=no_emulation)
        log = jobs.Log("plan", direct=True)
        made = {}
        for name, place in places.items():
            traits = place.traits
            if not traits.made_by_job:
                continue
            made[name] = jobs.Job(
                f"make {name}",
                place.make,
                priority=jobs.priority("make first")
                if traits.make_first
                else jobs.priority("make", traits.speed),
                waits=traits.make_waits,
            )
        for name, job in made.items():
            job.needs += [
                made[other]
                for other in places[name].traits.made_after
                if other in made
            ]
        found: list[Interpreter] = []
        for place in places.values():
            found += interpreters(place, log)
        here = {(i.where, i.token): i for i in found}
        return cls(
            t,
            plan,
            places,
            skipped,
            found,
            made,
            wheels_here(t, plan, here),
            [
                Tested(tester, i)
                for tester in plan.testers
                if (i := here.get((tester.platform.name, tester.token)))
            ],
        )

    def needs(self, interp: Interpreter) -> list[jobs.Job[object]]:
        """The job that makes interp's place, if one does."""
        job = self.place_jobs.get(interp.where)
        return [job] if job else []

    @functools.cached_property
    def default(self) -> Interpreter:
        """The default interpreter, python3 as the caller finds it."""
        return host_python(self.t, "python3")

    def make_places(self) -> bool:
        """Make every place now, several at once."""
        return jobs.run_all(self.place_jobs.values())


def wheels_here(
    t: table.Table,
    plan: derive.Plan,
    here: dict[tuple[str, str], Interpreter],
) -> list[Wheel]:
    """The plan's builds whose interpreter is here: each with the
    interpreter that runs its build (this machine's of the same version,
    for a cross build) and the one it is for."""
    out = []
    for b in plan.builds:
        target = here.get((b.platform.name, b.token))
        if target is None:
            continue
        builder = target
        if b.cross:
            key = (t.host().name, derive.builder_token(b.token))
            builder = here.get(key, target)
        out.append(Wheel(b, builder, target))
    return out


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
    out = jobs.ask(
        [
            path,
            "-c",
            "import sys; print('%d.%d' % sys.version_info[:2]); "
            "print(sys.executable)",
        ]
    ).stdout.split("\n")
    for platform in t.platforms:
        place = place_of(platform, t)
        for token in platform.interpreters:
            command = place.command(token)
            if (
                command
                and os.path.isabs(command)
                and os.path.realpath(command) == os.path.realpath(out[1])
            ):
                return Interpreter(place, token, command)
    return Interpreter(host(t), out[0], out[1])
