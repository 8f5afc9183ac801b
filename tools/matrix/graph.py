"""The one graph of jobs that CI, tools/wheels and tools/test-wheels all
run: steps, each a name, what it checks, the steps it needs and the
builder that makes its jobs (one file of steps/ each), and the run's
Context, through which a step's builder reaches the jobs of the steps it
needs, and only those.

tools/wheels is the graph's release step and what it needs; tools/test-
wheels its tests step, given a directory of wheels instead of the wheels
step's builds.  So a wheel is built, audited, written to the release
directory and tested in one way only.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass, field

from . import jobs, machine
from .interpreter import Interpreter
from .machine import Wheel


@dataclass
class Context:
    """One run of the graph: where it works, the release directory (out),
    the plan as this machine carries it out, and the jobs of each step
    made so far."""

    work: str
    out: str
    matrix: machine.Matrix
    readme_test: str | None = None
    # Whether the wheels are built with warnings as errors.
    werror: bool = True
    # Whether out holds the wheels already (tools/test-wheels): they are
    # tested as they are, not built.
    given: bool = False
    # The jobs of each step made so far, in the registry's order.
    made: dict[str, list[jobs.Job]] = field(default_factory=dict)
    # The step whose builder runs, and the steps it may read.
    current: str = ""
    allowed: frozenset[str] = frozenset()

    def of(self, step: str) -> list[jobs.Job]:
        """The jobs of a step the current one needs."""
        if step not in self.allowed:
            raise RuntimeError(
                f"step {self.current} reads the jobs of step {step}, which "
                f"{self.current} does not need"
            )
        return self.made[step]

    @property
    def owner(self) -> dict[jobs.Job, str]:
        """The step each job made so far belongs to."""
        found: dict[jobs.Job, str] = {}
        for step, made in self.made.items():
            for j in made:
                found.setdefault(j, step)
        return found

    @property
    def default(self) -> Interpreter:
        """The default interpreter, python3 as the caller finds it."""
        return self.matrix.default

    @property
    def sdist(self) -> jobs.Job:
        (made,) = self.of("sdist")
        return made

    def wheels(self) -> list[tuple[Wheel, jobs.Job]]:
        """The jobs of the wheels step, each with the wheel it makes."""
        return [(j.subject, j) for j in self.of("wheels")]

    def wheel_jobs(self) -> list[jobs.Job]:
        return self.of("wheels")

    def own_wheel(self, interp: Interpreter) -> jobs.Job | None:
        """The job of interp's own (not stable-ABI) wheel, if any."""
        for w, job in self.wheels():
            t = w.target
            if not w.build.stable_abi and (t.where, t.token) == (
                interp.where,
                interp.token,
            ):
                return job
        return None

    @property
    def default_wheel(self) -> jobs.Job | None:
        """The default interpreter's own wheel, if the table builds one."""
        return self.own_wheel(self.default)

    @property
    def host_abi3(self) -> jobs.Job | None:
        host = self.matrix.t.host()
        for w, job in self.wheels():
            if w.build.stable_abi and w.build.platform == host:
                return job
        return None


Builder = Callable[[Context], list[jobs.Job]]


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


def job(
    step: str,
    name: str,
    work: Callable[[jobs.Log], object],
    *,
    needs: Iterable[jobs.Job] = (),
    priority: int = 0,
    show_last_line: bool = False,
    subject: object = None,
) -> jobs.Job:
    """A job of a step, named after it."""
    return jobs.Job(
        f"{step}: {name}",
        work,
        needs=list(needs),
        priority=priority,
        show_last_line=show_last_line,
        subject=subject,
    )


def with_default_wheel(
    ctx: Context,
    step: str,
    name: str,
    work: Callable[[jobs.Log, str], object],
    extra: Iterable[jobs.Job | None] = (),
    priority: int = 0,
) -> list[jobs.Job]:
    """A step's one job on the default interpreter, with its own wheel
    (work gets the wheel's path); none where the table builds no wheel
    for it (or where one of extra is missing)."""
    wheel = ctx.default_wheel
    others = list(extra)
    if wheel is None or None in others:
        return []
    return [
        job(
            step,
            name,
            lambda log: work(log, wheel.result),
            needs=[wheel, *(j for j in others if j is not None)],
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
    ctx: Context, registry: list[Step], chosen: list[Step]
) -> list[jobs.Job]:
    """The jobs of the chosen steps, each step's builder given the jobs of
    the steps it needs (made first, in the registry's order).  Each job may
    wait only for jobs of its own step or of the steps it needs: the
    registry says what the graph does."""
    check_order(registry)
    wanted = closure(registry, (s.name for s in chosen))
    run: list[jobs.Job] = []
    for step in registry:
        if step.name not in wanted:
            continue
        ctx.current = step.name
        ctx.allowed = closure(registry, [step.name])
        own = step.builder(ctx)
        ctx.made[step.name] = own
        owners = ctx.owner
        for j in own:
            if step.telling:
                j.show_last_line = True
            for need in waits_for(j):
                owner = owners.get(need)
                if owner not in ctx.allowed:
                    raise RuntimeError(
                        f"{j.name} (step {step.name}) waits for {need.name} "
                        f"of step {owner}, which {step.name} does not need"
                    )
        if step in chosen:
            run += own
    return run


def waits_for(j: jobs.Job) -> list[jobs.Job]:
    """Every job j waits for, directly or not."""
    found: list[jobs.Job] = []
    pending = list(j.needs)
    while pending:
        need = pending.pop()
        if need not in found:
            found.append(need)
            pending += need.needs
    return found
