"""The forms of the module no wheel carries, built with warnings as errors
against each natively run CPython's headers: the stable ABI from 3.10 on,
and the full API where no wheel is built."""

from __future__ import annotations

import shutil
import tempfile

from .. import derive, jobs
from ..graph import Context, Step, job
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


def jobs_of(ctx: Context) -> list[jobs.Job]:
    made = []
    # What the wheels carry already, by the interpreter each is built for.
    wheels = {
        (target.where, target.token, b.stable_abi)
        for b, _, target in ctx.matrix.builds()
    }
    for interp in ctx.matrix.found:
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
                module_build(interp, ctx.sdist.result, opts, ctx.work, log)

            made.append(
                job(
                    "forms",
                    f"the {what} module with {interp.label}, warnings as "
                    "errors",
                    work,
                    needs=[ctx.sdist, *ctx.matrix.needs(interp)],
                    priority=jobs.priority("build", interp.speed),
                )
            )
    return made


STEP = Step(
    "forms",
    "the forms of the module no wheel carries, built with warnings as "
    "errors against each natively run CPython's headers: the stable ABI "
    "from 3.10 on, and the full API where no wheel is built",
    jobs_of,
    needs=("platforms", "sdist"),
)
