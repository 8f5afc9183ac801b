"""Every place of the table this machine can use, made or reused: one job
each (machine.Matrix), which everything there waits for."""

from __future__ import annotations

from .. import jobs
from ..graph import Context, Step


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return list(ctx.matrix.place_jobs.values())


STEP = Step(
    "platforms",
    "every chroot of the table this machine can run, and every "
    "interpreter the table builds from source, made or reused",
    jobs_of,
)
