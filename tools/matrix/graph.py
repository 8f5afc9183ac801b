"""The one graph of jobs that CI, tools/wheels and tools/test-wheels all
run: steps, each a row of the registry (its name, what it checks, the
steps it needs and the call that makes its jobs), and what the steps that
make things made, typed: the sdist, the wheels, the release files.  A
step's call is given those of the steps it needs, and only those.

tools/wheels is the graph's release step and what it needs; tools/test-
wheels its tests step, given a directory of wheels as the wheels step's
result.  So a wheel is built, audited, written to the release directory
and tested in one way only.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import TypeVar

from . import jobs, machine
from .interpreter import Interpreter
from .machine import Wheel

Job = jobs.Job[object]
V = TypeVar("V")


@dataclass(frozen=True)
class Run:
    """One run of the graph: where it works, the release directory (out)
    and the plan as this machine carries it out."""

    work: str
    out: str
    matrix: machine.Matrix
    readme_test: str | None = None
    # Whether the wheels are built with warnings as errors.
    werror: bool = True
    # Whether out holds the wheels already (tools/test-wheels): they are
    # tested as they are, not built.
    given: bool = False

    @property
    def default(self) -> Interpreter:
        """The default interpreter, python3 as the caller finds it."""
        return self.matrix.default


@dataclass(frozen=True)
class Built:
    """A wheel of the plan: the job that makes its file, or the file
    itself where it is given."""

    wheel: Wheel
    made: jobs.Job[str] | str

    @property
    def name(self) -> str:
        if isinstance(self.made, str):
            return f"{os.path.basename(self.made)}, as given"
        return self.made.name

    @property
    def needs(self) -> list[Job]:
        return [] if isinstance(self.made, str) else [self.made]

    def path(self) -> str:
        """The wheel's file; for a built one, once its job is done."""
        return self.made if isinstance(self.made, str) else self.made.result


@dataclass(frozen=True)
class Wheels:
    """What the wheels step made: each wheel of the plan built here."""

    built: list[Built]

    def needs(self) -> list[Job]:
        return [j for b in self.built for j in b.needs]

    def own(self, interp: Interpreter) -> Built | None:
        """interp's own (not stable-ABI) wheel, if the plan builds one (the
        default interpreter may be a venv's: the same where and version)."""
        for b in self.built:
            t = b.wheel.target
            if not b.wheel.build.stable_abi and (t.where, t.token) == (
                interp.where,
                interp.token,
            ):
                return b
        return None

    def abi3_of(self, platform: str) -> Built | None:
        """The stable-ABI wheel of a platform, if the plan builds one."""
        for b in self.built:
            w = b.wheel.build
            if w.stable_abi and w.platform.name == platform:
                return b
        return None


@dataclass
class Made:
    """What the steps that make things made so far, for the steps that need
    them: a step that reads what a step it does not need made fails, so
    the registry says what the graph does."""

    current: str = ""
    allowed: frozenset[str] = frozenset()
    _sdist: jobs.Job[str] | None = None
    _wheels: Wheels | None = None
    _release: jobs.Job[None] | None = None

    def _read(self, step: str, value: V | None) -> V:
        if step not in self.allowed or value is None:
            raise RuntimeError(
                f"step {self.current} reads what step {step} made, which "
                f"{self.current} does not need"
            )
        return value

    @property
    def sdist(self) -> jobs.Job[str]:
        return self._read("sdist", self._sdist)

    @sdist.setter
    def sdist(self, job: jobs.Job[str]) -> None:
        self._sdist = job

    @property
    def wheels(self) -> Wheels:
        return self._read("wheels", self._wheels)

    @wheels.setter
    def wheels(self, wheels: Wheels) -> None:
        self._wheels = wheels

    @property
    def release(self) -> jobs.Job[None]:
        return self._read("release", self._release)

    @release.setter
    def release(self, job: jobs.Job[None]) -> None:
        self._release = job


Builder = Callable[[Run, Made], Sequence[Job]]


@dataclass(frozen=True)
class Step:
    name: str
    text: str  # what it checks, for --list
    builder: Builder
    needs: tuple[str, ...] = ()
    # Whether its jobs show the last line of their log when they pass (the
    # fuzzing's coverage, the count of wheels tested, and the like).
    telling: bool = False
    # Work done before the graph, at once: what the steps side by side
    # would otherwise wait on each other for (apt's lock).
    before: Callable[[], None] | None = None


def with_default_wheel(
    run: Run,
    wheels: Wheels,
    name: str,
    work: Callable[[jobs.Log, str], object],
    *,
    needs: Iterable[Job] = (),
    priority: int = 0,
) -> list[Job]:
    """A step's one job on the default interpreter, with its own wheel
    (work gets the wheel's path); none where the table builds no wheel
    for it."""
    wheel = wheels.own(run.default)
    if wheel is None:
        return []
    return [
        jobs.Job(
            name,
            lambda log: work(log, wheel.path()),
            needs=[*wheel.needs, *needs],
            priority=priority,
        )
    ]


# --- the graph -----------------------------------------------------------


def check_order(registry: list[Step]) -> None:
    """Each step comes after the steps it needs (so they form no cycle),
    and each one it needs is in the registry."""
    seen: set[str] = set()
    for step in registry:
        later = [n for n in step.needs if n not in seen]
        if later:
            raise RuntimeError(
                f"step {step.name} needs {later}, which do not come before it"
            )
        seen.add(step.name)


def closure(registry: list[Step], names: Iterable[str]) -> frozenset[str]:
    """The steps named and every step they need, and so on."""
    by_name = {s.name: s for s in registry}
    found: set[str] = set()
    pending = list(names)
    while pending:
        name = pending.pop()
        if name not in found:
            found.add(name)
            pending += by_name[name].needs
    return frozenset(found)


def build(
    run: Run, registry: list[Step], chosen: list[Step]
) -> tuple[list[Job], dict[Job, str]]:
    """The jobs of the chosen steps, each step's call given what the steps
    it needs made (made first, in the registry's order), and the step each
    job belongs to, whose name its name begins with.  Each job may wait
    only for jobs of its own step or of the steps it needs: the registry
    says what the graph does."""
    check_order(registry)
    wanted = closure(registry, (s.name for s in chosen))
    made = Made()
    owners: dict[Job, str] = {}
    ran: list[Job] = []
    for step in registry:
        if step.name not in wanted:
            continue
        made.current = step.name
        made.allowed = closure(registry, [step.name])
        own = list(step.builder(run, made))
        for j in own:
            # Each job is named after the step that made it.
            if j not in owners:
                owners[j] = step.name
                j.name = f"{step.name}: {j.name}"
        for j in own:
            if step.telling:
                j.show_last_line = True
            for need in waits_for(j):
                owner = owners.get(need)
                if owner not in made.allowed:
                    raise RuntimeError(
                        f"{j.name} (step {step.name}) waits for {need.name} "
                        f"of step {owner}, which {step.name} does not need"
                    )
        if step in chosen:
            ran += own
    return ran, owners


def waits_for(j: Job) -> list[Job]:
    """Every job j waits for, directly or not."""
    found: list[Job] = []
    pending = list(j.needs)
    while pending:
        need = pending.pop()
        if need not in found:
            found.append(need)
            pending += need.needs
    return found
