"""The one way to run the test suite, here or in a chroot.

run() takes an interpreter, the module to test (a wheel, a directory of
built module files, or whatever that interpreter has installed already),
the variables to set, and where to make its temporary directory.  It runs
the whole suite (or one of the project's scripts) from outside the tree,
so that only the module under test can be imported, in a fresh copy of an
environment that holds the test requirements, with a temporary directory
of its own: pytest tidies away the directories of earlier runs in a shared
one, which a run beside it may still be using.
"""

from __future__ import annotations

import os
import shutil

from . import environments, jobs, probe, table

PYTEST = ["-m", "pytest", "-p", "no:cacheprovider"]


def pytest_argv(python: str) -> list[str]:
    return [
        python,
        *PYTEST,
        "--rootdir",
        table.ROOT,
        "-c",
        os.path.join(table.ROOT, "pyproject.toml"),
        os.path.join(table.ROOT, "tests"),
    ]


def run(
    interp: probe.Interpreter,
    log: jobs.Log,
    *,
    wheel: str | None = None,
    module: str | None = None,
    env: dict[str, str] | None = None,
    tmp_in: str | None = None,
    script: list[str] | None = None,
    python_args: list[str] | None = None,
    prefix: list[str] | None = None,
    requirements: list[str] | None = None,
    cwd: str | None = None,
) -> None:
    """Run the suite against the wheel, or the module files in the
    directory module, or, with neither, the module interp has installed.
    Instead of the suite: with script, the project's script script[0] with
    the arguments after it; with python_args, the interpreter with those
    arguments.  prefix is a command that runs the interpreter (strace ...);
    requirements replace the test requirements; cwd is where it runs (its
    temporary directory by default).  Fails when the suite or the command
    fails."""
    place = interp.place
    tmp = place.mkdtemp("fsclobber-test-", tmp_in)
    venv = None
    try:
        if wheel is None and module is None:
            python = interp.command
        else:
            base = environments.environment(
                interp,
                "test",
                requirements
                if requirements is not None
                else environments.pins("test", interp, log),
                log,
            )
            venv = environments.copy(interp, base, "test-", log)
            if wheel:
                environments.install(interp, venv, ["--no-deps", wheel], log)
            elif module:
                site = environments.site_packages(interp, venv)
                for name in os.listdir(module):
                    shutil.copy(os.path.join(module, name), site)
            python = f"{venv}/bin/python"
        if script:
            argv = [python, os.path.join(table.ROOT, script[0]), *script[1:]]
        elif python_args:
            argv = [python, *python_args]
        else:
            argv = pytest_argv(python)
        place.run(
            log,
            [*(prefix or []), *argv],
            env={"TMPDIR": tmp, **place.test_env(), **(env or {})},
            binds=[table.ROOT],
            cwd=cwd or tmp,
        )
    finally:
        if venv:
            place.remove(venv)
        place.remove(tmp)
