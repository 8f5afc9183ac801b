"""The whole suite against each wheel on every interpreter it is for, and
again under the debug allocator against each natively run CPython's own;
pip's choice of wheel on this machine's own interpreters; and a check that
every interpreter tested at least one wheel.  tools/test-wheels is this
step, given a directory of wheels."""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Sequence

from .. import audit, derive, jobs, requirements
from ..graph import Built, Run, Wheels
from ..interpreter import Interpreter
from ..machine import Tested


def wheels_for(
    tester: derive.Tester,
    interp: Interpreter,
    wheels: list[str],
    log: jobs.Log,
) -> list[str]:
    """The wheels among those that are for interp, as the plan ranks them
    (derive.Tester.rank): its own, and the stable-ABI one of its
    architecture that it loads."""
    pypy_tag = interp.tag(log) if interp.pypy else None
    own: list[str] = []
    abi3: list[str] = []
    for wheel in sorted(wheels):
        if tester.rank(audit.tags(wheel), pypy_tag) is not None:
            (abi3 if audit.is_abi3(wheel) else own).append(wheel)
    return own + abi3


def test_job(
    tested: Tested,
    wheel: Built,
    needs: list[jobs.Job[object]],
    env: dict[str, str] | None = None,
) -> jobs.Job[str | None]:
    """The whole suite against one wheel on an interpreter.  A wheel that
    turns out not to be for it is not tested, and the job's result says
    so (None)."""
    interp = tested.interp

    def work(log: jobs.Log) -> str | None:
        path = wheel.path()
        if not wheels_for(tested.tester, interp, [path], log):
            log.say(f"{os.path.basename(path)} is not for {interp.label}")
            return None
        interp.test(log, wheel=path, env=env)
        return path

    extra = "".join(f" {k}={v}" for k, v in (env or {}).items())
    return jobs.Job(
        f"the suite on {interp.label}{extra}, against {wheel.name}",
        work,
        needs=[*needs, *wheel.needs],
        priority=jobs.priority("test", interp.speed),
        # Each runs before its neighbours (Interpreter.test), and so would
        # take another's time slices as a busy neighbour does.
        apart="free-threaded" if interp.free_threaded else "",
        show_last_line=True,
    )


def choice_checked(interp: Interpreter) -> bool:
    """Whether pip's choice of wheel is tried on interp: on this
    machine's own interpreters, not those run under emulation, where two
    fresh environments with pip in them cost minutes of CPU for a ranking
    that the plan works out with packaging.tags from the same tags."""
    return interp.runs_here and not interp.emulated


def choice_job(
    interp: Interpreter, directory: str, work: str, wheels: Wheels
) -> jobs.Job[None]:
    """Which module file pip installs from a directory of wheels, on one of
    this machine's interpreters (the file's name tells which wheel it
    was): given every wheel, interp's own; given all but its own (3.10 and
    later), the stable-ABI one."""

    def work_(log: jobs.Log) -> None:
        tag = interp.tag(log)
        # The module file's name: fsclobber.cpython-313-..., or -313t-
        # for a free-threaded build.
        own_file = "fsclobber.cpython-" + tag.split("-")[1].removeprefix("cp")
        offers = ["all"] + (["others"] if interp.stable_abi else [])
        for offer in offers:
            base = tempfile.mkdtemp(prefix="choice-", dir=work)
            try:
                shelf = os.path.join(base, "offer")
                os.mkdir(shelf)
                expected = own_file + "-"
                for name in os.listdir(directory):
                    if not name.endswith(".whl"):
                        continue
                    own = any(
                        f"{t.interpreter}-{t.abi}" == tag
                        for t in audit.tags(name)
                    )
                    if offer == "others" and own:
                        continue
                    shutil.copy(os.path.join(directory, name), shelf)
                if offer == "others":
                    expected = "fsclobber.abi3.so"
                venv = os.path.join(base, "venv")
                python = f"{venv}/bin/python"
                interp.venv(venv, log)
                interp.run(
                    log,
                    requirements.pip_install(
                        python, ["fsclobber"], index=shelf
                    ),
                )
                name = interp.run(
                    log,
                    [
                        python,
                        "-c",
                        "import fsclobber, os; "
                        "print(os.path.basename(fsclobber.__file__))",
                    ],
                    capture=True,
                    cwd=base,
                ).stdout.strip()
                if not name.startswith(expected):
                    raise jobs.Failed(
                        f"{tag}, offered {offer}: pip installed {name}, "
                        f"expected {expected}"
                    )
                what = (
                    "every wheel"
                    if offer == "all"
                    else "every wheel but its own"
                )
                log.say(f"{tag}, offered {what}: pip installed {name}")
            finally:
                shutil.rmtree(base, ignore_errors=True)

    return jobs.Job(
        f"pip's choice of wheel on {interp.label}",
        work_,
        needs=wheels.needs(),
        show_last_line=True,
    )


def each_tested(
    testers: Sequence[Tested],
    runs: Sequence[tuple[Interpreter, jobs.Job[str | None]]],
    log: jobs.Log,
) -> None:
    """Every interpreter tested at least one wheel."""
    tested: dict[Interpreter, list[str]] = {}
    for interp, run in runs:
        if run.result:
            tested.setdefault(interp, []).append(run.result)
    missing = [t.interp.label for t in testers if t.interp not in tested]
    if missing:
        raise jobs.Failed("no wheel was for " + ", ".join(missing))
    count = sum(len(v) for v in tested.values())
    log.say(f"{count} wheel installations tested")


def tests(run: Run, wheels: Wheels) -> list[jobs.Job[object]]:
    m = run.matrix
    by_build: dict[derive.Build, list[Built]] = {}
    for built in wheels.built:
        by_build.setdefault(built.wheel.build, []).append(built)
    runs: list[tuple[Interpreter, jobs.Job[str | None]]] = []
    for t in m.testers:
        interp = t.interp
        for b in m.plan.for_tester(t.tester):
            for wheel in by_build.get(b, []):
                runs.append((interp, test_job(t, wheel, m.needs(interp))))
        own = wheels.own(interp)
        if own is not None and not interp.emulated and not interp.pypy:
            debug = {"PYTHONMALLOC": "debug"}
            runs.append((interp, test_job(t, own, m.needs(interp), debug)))
    made: list[jobs.Job[object]] = [j for _, j in runs]
    made += [
        choice_job(t.interp, run.out, run.work, wheels)
        for t in m.testers
        if choice_checked(t.interp)
    ]
    made.append(
        jobs.Job(
            "every interpreter tested at least one wheel",
            lambda log: each_tested(m.testers, runs, log),
            needs=[j for _, j in runs],
            show_last_line=True,
        )
    )
    return made
