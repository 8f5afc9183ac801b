"""The suite against the AddressSanitizer + UBSan build."""

from __future__ import annotations

from .. import jobs, sanitizers
from ..graph import Context, Step, job


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return [
        job(
            "sanitizers",
            "ASan + UBSan build and the suite",
            lambda log: sanitizers.run_sanitizers(
                ctx.default, ctx.sdist.result, ctx.work, log
            ),
            needs=[ctx.sdist],
        )
    ]


STEP = Step(
    "sanitizers",
    "the suite against the AddressSanitizer + UBSan build",
    jobs_of,
    needs=("sdist",),
)
