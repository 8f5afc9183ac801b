"""The README's tables against the plan (docs.py)."""

from __future__ import annotations

from .. import docs, jobs
from ..graph import Context, Step, job


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return [job("docs", "the README against the plan", docs.check)]


STEP = Step(
    "docs",
    "the README's wheel table and its table of which wheel each "
    "interpreter takes, against the plan of tools/platforms.toml",
    jobs_of,
    telling=True,
)
