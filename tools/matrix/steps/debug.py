"""CPython's debug builds: each form with C asserts on, then the suite and
the leak check.  The stable-ABI form is built with meson itself:
meson-python takes the interpreter's second extension suffix for the
stable ABI's, and Debian's debug builds list their release suffix there.
It is installed as fsclobber.abi3.so, which these interpreters load."""

from __future__ import annotations

import os

from .. import derive, jobs
from ..graph import Run
from ..interpreter import Interpreter

# (what, form, meson options, the module file's name)
FORMS = (
    ("full-API wheel", "wheel", ("-Db_ndebug=false",), ""),
    (
        "stable-ABI module",
        "module",
        (derive.ABI3_OPTION, "-Db_ndebug=false"),
        "fsclobber.abi3.so",
    ),
)
CHECKS = (("the suite", None), ("the leak check", ["tests/leakcheck.py"]))


def debug(run: Run, sdist: jobs.Job[str]) -> list[jobs.Job[object]]:
    made: list[jobs.Job[object]] = []
    for interp in run.matrix.found:
        if not interp.debug or interp.emulated:
            continue
        needs = run.matrix.needs(interp)
        for what, form, opts, name in FORMS:
            out = os.path.join(run.work, f"debug-{interp.token}-{form}")

            def make(
                log: jobs.Log,
                interp: Interpreter = interp,
                out: str = out,
                form: str = form,
                opts: tuple[str, ...] = opts,
                name: str = name,
            ) -> str:
                path = interp.build(
                    sdist.result,
                    out,
                    log,
                    form=form,
                    options=opts,
                    werror=True,
                    name=name,
                )
                return path if form == "wheel" else out

            built = jobs.Job(
                f"the {what} with {interp.label}, C asserts on",
                make,
                needs=[sdist, *needs],
                priority=jobs.priority("build", interp.speed),
            )
            made.append(built)
            for check, script in CHECKS:

                def test(
                    log: jobs.Log,
                    interp: Interpreter = interp,
                    built: jobs.Job[str] = built,
                    form: str = form,
                    script: list[str] | None = script,
                ) -> None:
                    given = {form: built.result}
                    interp.test(
                        log,
                        script=script,
                        wheel=given.get("wheel"),
                        module=given.get("module"),
                    )

                made.append(
                    jobs.Job(
                        f"{check} on {interp.label}, {what}",
                        test,
                        needs=[built],
                        priority=jobs.priority("test", interp.speed),
                        show_last_line=True,
                    )
                )
    return made
