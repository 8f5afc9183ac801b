"""The forms of the module no wheel carries, built with warnings as errors
against each natively run CPython's headers: the stable ABI from 3.10 on,
and the full API where no wheel is built."""

from __future__ import annotations

import shutil
import tempfile

from .. import derive, jobs
from ..graph import Run
from ..interpreter import Interpreter


def module_build(
    interp: Interpreter,
    sdist: str,
    options: tuple[str, ...],
    work: str,
    log: jobs.Log,
) -> None:
    """A form of the module no wheel carries, with warnings as errors."""
    out = tempfile.mkdtemp(prefix="form-", dir=work)
    try:
        interp.build(
            sdist,
            out,
            log,
            form="module",
            options=options,
            werror=True,
        )
    finally:
        shutil.rmtree(out, ignore_errors=True)


def forms(run: Run, sdist: jobs.Job[str]) -> list[jobs.Job[object]]:
    made: list[jobs.Job[object]] = []
    # What the wheels carry already, by the interpreter each is built for.
    wheels = {
        (w.target.where, w.target.token, w.build.stable_abi)
        for w in run.matrix.builds
    }
    for interp in run.matrix.found:
        if interp.emulated or interp.pypy or interp.debug:
            continue
        key = (interp.where, interp.token)
        options: list[tuple[str, ...]] = []
        if (*key, False) not in wheels:
            options.append(())
        if interp.stable_abi and (*key, True) not in wheels:
            options.append((derive.ABI3_OPTION,))
        for opts in options:
            what = "stable-ABI" if opts else "full-API"

            def work(
                log: jobs.Log,
                interp: Interpreter = interp,
                opts: tuple[str, ...] = opts,
            ) -> None:
                module_build(interp, sdist.result, opts, run.work, log)

            made.append(
                jobs.Job(
                    f"the {what} module with {interp.label}, warnings as "
                    "errors",
                    work,
                    needs=[sdist, *run.matrix.needs(interp)],
                    priority=jobs.priority("build", interp.speed),
                )
            )
    return made
