"""The C++ sources against .clang-format."""

from __future__ import annotations

import os

from .. import jobs, table
from ..graph import Context, Step, job


def clang_format(log: jobs.Log) -> None:
    sources = sorted(
        os.path.join(table.ROOT, d, n)
        for d in ("module", "tests/layer")
        for n in os.listdir(os.path.join(table.ROOT, d))
        if n.endswith((".cpp", ".h"))
    )
    log.run(["clang-format", "--dry-run", "--Werror", *sources])


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return [job("format", "clang-format", clang_format)]


STEP = Step("format", "the C++ sources against .clang-format", jobs_of)
