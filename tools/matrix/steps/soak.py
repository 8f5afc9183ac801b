"""A short soak: 200,000 calls."""

from __future__ import annotations

from .. import jobs
from ..graph import Context, Step, with_default_wheel


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        ctx,
        "soak",
        "200,000 calls",
        lambda log, wheel: ctx.default.test(
            log, wheel=wheel, script=["tests/soak.py", "--calls", "200000"]
        ),
    )


STEP = Step(
    "soak",
    "a short soak (tests/soak.py --calls 200000)",
    jobs_of,
    needs=("wheels",),
)
