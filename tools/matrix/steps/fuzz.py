"""Fuzzing guided by the module's own coverage, then the inputs kept, under
PYTHONMALLOC=debug (tools/fuzz 60)."""

from __future__ import annotations

import os

from .. import jobs, sanitizers
from ..graph import Context, Step, with_default_wheel


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        ctx,
        "fuzz",
        "guided, 60 s",
        lambda log, wheel: log.say(
            sanitizers.fuzz(
                ctx.default,
                ctx.sdist.result,
                60,
                os.path.join(ctx.work, "fuzz"),
                ctx.work,
                log,
                wheel=wheel,
            )
        ),
        extra=[ctx.sdist],
    )


STEP = Step(
    "fuzz",
    "fuzzing guided by the module's own coverage, then the inputs kept "
    "under PYTHONMALLOC=debug (tools/fuzz 60)",
    jobs_of,
    needs=("sdist", "wheels"),
    telling=True,
)
