"""The leak check under UTF-8, ascii and Latin-1."""

from __future__ import annotations

from .. import jobs
from ..graph import Context, Step, with_default_wheel


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        ctx,
        "leaks",
        "the leak check",
        lambda log, wheel: ctx.default.test(
            log, wheel=wheel, script=["tests/leakcheck.py"]
        ),
    )


STEP = Step(
    "leaks",
    "the leak check under UTF-8, ascii and Latin-1",
    jobs_of,
    needs=("wheels",),
)
