"""Every wheel of the plan this machine can build: from the sdist, with
its builder's build (cross-compiled for its target when they differ),
repaired and audited as its target's, checked against the plan's promise,
put in the release directory with its record for BUILDINFO.  Where the
wheels are given (tools/test-wheels), each wheel of the directory instead,
as the plan's build it is, once BUILDINFO is found to list it as it is.
"""

from __future__ import annotations

import functools
import os

from .. import audit, buildinfo, jobs, release
from ..graph import Context, Step, job
from ..machine import Wheel


def build_job(w: Wheel, sdist: jobs.Job, ctx: Context, log: jobs.Log) -> str:
    return release.make_wheel(
        w, sdist.result, ctx.out, ctx.work, ctx.werror, log
    )


def given_wheel(path: str, log: jobs.Log) -> str:
    del log
    return path


def given(ctx: Context) -> list[jobs.Job]:
    """The wheels of the release directory, each as the build of the plan
    it is; only wheels whose making is on record, as they were made."""
    names = sorted(n for n in os.listdir(ctx.out) if n.endswith(".whl"))
    paths = [os.path.join(ctx.out, n) for n in names]
    buildinfo.check(ctx.out, paths)
    here = ctx.matrix.builds()
    made = []
    for path in paths:
        tags = audit.tags(path)
        if not any(b.matches(tags) for b in ctx.matrix.plan.builds):
            raise jobs.Failed(
                f"{os.path.basename(path)} is no wheel of the plan"
            )
        # A PyPy wheel's tags match each PyPy build of its architecture
        # (which PyPy it is for shows only when it is tested); a wheel of
        # a build this machine cannot run matches none here.
        for w in here:
            if w.build.matches(tags):
                made.append(
                    job(
                        "wheels",
                        f"{os.path.basename(path)}, as given",
                        functools.partial(given_wheel, path),
                        subject=w,
                    )
                )
    return made


def jobs_of(ctx: Context) -> list[jobs.Job]:
    if ctx.given:
        return given(ctx)
    sdist = ctx.sdist
    made = []
    for w in ctx.matrix.builds():
        b, builder, target = w
        how = ", cross-compiled" if builder is not target else ""
        made.append(
            job(
                "wheels",
                f"{target.label}: {b.what} from the sdist{how}",
                functools.partial(build_job, w, sdist, ctx),
                needs=[
                    sdist,
                    *ctx.matrix.needs(target),
                    *ctx.matrix.needs(builder),
                ],
                priority=jobs.priority("build", target.speed),
                subject=w,
            )
        )
    return made


STEP = Step(
    "wheels",
    "every wheel of the table, built from the sdist with warnings as "
    "errors, repaired, audited and checked against the plan "
    "(tools/wheels --werror)",
    jobs_of,
    needs=("platforms", "sdist"),
)
