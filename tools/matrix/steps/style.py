"""Python style (ruff), the type stubs (stubtest), mypy on the save and on
right and wrong calls."""

from __future__ import annotations

import os
import sys

from .. import jobs, table
from ..graph import Context, Step, job, with_default_wheel
from ..interpreter import Interpreter


def ruff(log: jobs.Log) -> None:
    log.run(
        [sys.executable, "-m", "ruff", "format", "--check", "."],
        cwd=table.ROOT,
    )
    log.run([sys.executable, "-m", "ruff", "check", "."], cwd=table.ROOT)


def typing_checks(interp: Interpreter, wheel: str, log: jobs.Log) -> None:
    """The stubs against the module (stubtest needs the module installed
    beside mypy), mypy --strict on the save as the wheel installs it, and
    mypy on right and wrong calls of both."""
    pins = interp.pins("typing", log)
    mypy = [
        "-m",
        "mypy",
        "--strict",
        "--no-incremental",
        "--cache-dir=/dev/null",
    ]
    for args in (
        ["-m", "mypy.stubtest", "fsclobber"],
        [*mypy, "-p", "fsclobber_save"],
        [
            *mypy,
            "--warn-unused-ignores",
            os.path.join(table.ROOT, "tests", "typing", "calls.py"),
        ],
    ):
        interp.test(log, wheel=wheel, requirements=pins, python_args=args)


def jobs_of(ctx: Context) -> list[jobs.Job]:
    made = with_default_wheel(
        ctx,
        "style",
        "stubtest and mypy",
        lambda log, wheel: typing_checks(ctx.default, wheel, log),
    )
    return [job("style", "ruff", ruff), *made]


STEP = Step(
    "style",
    "Python style (ruff), the type stubs (stubtest) and mypy on right "
    "and wrong calls",
    jobs_of,
    needs=("wheels",),
)
