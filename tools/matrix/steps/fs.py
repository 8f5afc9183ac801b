"""The suite on ext4, XFS, btrfs and tmpfs (tools/fs-matrix)."""

from __future__ import annotations

import os

from .. import jobs, table
from ..graph import Context, Step, with_default_wheel


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        ctx,
        "fs",
        "the file-system matrix",
        lambda log, wheel: log.run(
            [
                os.path.join(table.TOOLS, "fs-matrix"),
                "--wheel",
                wheel,
                ctx.default.command,
            ]
        ),
        priority=jobs.priority("waiting"),
    )


STEP = Step(
    "fs",
    "the suite on ext4, XFS, btrfs and tmpfs (tools/fs-matrix)",
    jobs_of,
    needs=("wheels",),
)
