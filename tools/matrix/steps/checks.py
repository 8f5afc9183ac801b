"""The checks of the tree itself: the C++ sources against .clang-format,
Python style (ruff), mypy --strict over the tools and their own tests, and
the README's test command, word for word, as a stranger runs it."""

from __future__ import annotations

import os
import re
import sys
import tempfile

from .. import jobs, table


def clang_format(log: jobs.Log) -> None:
    sources = sorted(
        os.path.join(table.ROOT, d, n)
        for d in ("module", "tests/layer")
        for n in os.listdir(os.path.join(table.ROOT, d))
        if n.endswith((".cpp", ".h"))
    )
    log.run(["clang-format", "--dry-run", "--Werror", *sources])


def ruff(log: jobs.Log) -> None:
    log.run(
        [sys.executable, "-m", "ruff", "format", "--check", "."],
        cwd=table.ROOT,
    )
    log.run([sys.executable, "-m", "ruff", "check", "."], cwd=table.ROOT)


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


README = os.path.join(table.ROOT, "README.md")


def readme_command() -> str:
    """The README's test command, from its Tests section."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Tests\n", 1)[1]
    m = re.search(r"```sh\n(.*?)\n```", section, re.S)
    if not m:
        raise jobs.Failed("no test command in the README's Tests section")
    return m[1].strip()


def readme(python: str, stated: str | None, work: str, log: jobs.Log) -> None:
    """The README's test command, as a stranger runs it: in a fresh venv
    of python, from the clone.  It must still be what .ci/run states."""
    command = readme_command()
    if stated is not None and stated != command:
        raise jobs.Failed(
            f"the README's test command is now {command!r}, .ci/run says "
            f"{stated!r}"
        )
    venv = os.path.join(work, "readme")
    log.run([python, "-m", "venv", venv])
    tmp = tempfile.mkdtemp(prefix="readme-", dir=work)
    env = dict(
        os.environ,
        VIRTUAL_ENV=venv,
        TMPDIR=tmp,
        PATH=os.path.join(venv, "bin")
        + os.pathsep
        + os.environ.get("FSCLOBBER_CALLER_PATH", os.environ["PATH"]),
    )
    log.run(["bash", "-c", command], env=env, cwd=table.ROOT)
