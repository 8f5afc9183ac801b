"""What each save leaves after a simulated power cut (tools/power-cut)."""

from __future__ import annotations

import os

from .. import jobs, table
from ..graph import Context, Step, with_default_wheel


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        ctx,
        "power-cut",
        "every save on ext4, XFS and btrfs, against docs/power-cuts.md",
        lambda log, wheel: log.run(
            [
                os.path.join(table.TOOLS, "power-cut"),
                "--readme",
                "--wheel",
                wheel,
                "--keep",
                os.path.join(ctx.work, "power-cut"),
                ctx.default.command,
            ]
        ),
        priority=jobs.priority("waiting"),
    )


STEP = Step(
    "power-cut",
    "what each save leaves after a simulated power cut at every point, "
    "from a committed and from a live file system, and with a commit "
    "after each of its steps, on ext4 (with and without noauto_da_alloc), "
    "XFS and btrfs: fsclobber_save and the directory replace break "
    "nothing, the save without fsync is caught losing data on each file "
    "system without a safeguard, each mutant of the save and the in-place "
    "rewrite are caught, and the table of docs/power-cuts.md holds "
    "(tools/power-cut --readme)",
    jobs_of,
    needs=("wheels",),
    telling=True,
)
