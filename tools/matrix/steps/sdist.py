"""The sdist of the tree, which every build starts from, with its record
for BUILDINFO; where the wheels are given (tools/test-wheels), the one
beside them."""

from __future__ import annotations

import glob
import os

from .. import buildinfo, jobs, sdist
from ..graph import Context, Step


def given(directory: str) -> str:
    found = glob.glob(os.path.join(directory, "*.tar.gz"))
    if len(found) != 1:
        raise jobs.Failed(f"{directory} holds {len(found)} sdists, not one")
    return found[0]


def jobs_of(ctx: Context) -> list[jobs.Job]:
    if ctx.given:
        return [jobs.Job("sdist: the one given", lambda log: given(ctx.out))]

    def make(log: jobs.Log) -> str:
        made = sdist.make(os.path.join(ctx.work, "sdist"), log)
        buildinfo.keep(ctx.work, made, sdist.record(log))
        return made

    # Every build waits for it: it goes first.
    return [
        jobs.Job("sdist: of the tree", make, priority=jobs.priority("sdist"))
    ]


STEP = Step(
    "sdist",
    "the sdist of the tree (what is committed), which every build starts from",
    jobs_of,
)
