"""The tools: mypy --strict over them, and their own tests."""

from __future__ import annotations

import os
import sys

from .. import jobs, table
from ..graph import Context, Step, job

# The tools' own sources, as mypy is given them: the package, the commands
# (Python scripts without a suffix) and the tools' tests.
COMMANDS = (
    "chroot",
    "wheels",
    "test-wheels",
    "suite",
    "ci",
    "sanitizers",
    "fuzz",
    "docs",
    "power-cut",
    "pins",
)


def tools_mypy(log: jobs.Log) -> None:
    """mypy --strict over the tools (the package, the tools' tests and each
    command), at the pinned version, run in the tools' own environment
    (which has every package they import)."""
    tools = table.TOOLS
    mypy = [
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--no-incremental",
        "--cache-dir=/dev/null",
        "--python-version=3.11",
    ]
    env = dict(os.environ, MYPYPATH=tools)
    log.run([*mypy, "-p", "matrix", "-p", "powercut"], cwd=tools, env=env)
    log.run([*mypy, "tests"], cwd=tools, env=env)
    # One at a time: each is a script, named __main__.
    commands = [c for c in COMMANDS if os.path.exists(os.path.join(tools, c))]
    for command in commands:
        log.run(
            [*mypy, "--scripts-are-modules", command],
            cwd=tools,
            env=env,
            quiet=True,
        )
    log.say(
        "mypy --strict: the tools' packages (matrix, powercut), their tests "
        f"and {len(commands)} commands are clean"
    )


def tools_tests(log: jobs.Log) -> None:
    """The tools' own tests: no chroot, no build."""
    log.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "-W",
            "error",
            os.path.join(table.TOOLS, "tests"),
        ],
        cwd=table.TOOLS,
    )


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return [
        job("tools", "mypy --strict", tools_mypy),
        job("tools", "the tools' own tests", tools_tests),
    ]


STEP = Step(
    "tools",
    "the tools: mypy --strict, and their own tests (tools/tests)",
    jobs_of,
    telling=True,
)
