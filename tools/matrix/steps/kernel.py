"""The suite and a short power-cut run in a guest booted with Debian 12's
kernel (tools/suite --kernel, tools/power-cut --kernel)."""

from __future__ import annotations

import os

from .. import guest, jobs, table
from ..graph import Context, Step, job

SUITE = "bookworm"
# The short run: the save, the save without a sync and the in-place
# rewrite (which the harness must catch), on ext4 and btrfs (whose copies
# this kernel mounts one at a time); only the in-place rewrite with a
# commit after each step, which is where it is caught (the power-cut step
# has the others' on this machine's kernel).
POWER_CUT = (
    "--fs",
    "ext4,btrfs",
    "--saves",
    "recipe,no-fsync,in-place",
    "--recordings",
    "1",
    "--states",
    "24",
    "--step-states",
    "6",
    "--step-saves",
    "in-place",
)


def jobs_of(ctx: Context) -> list[jobs.Job]:
    wheel = ctx.default_wheel
    if wheel is None:
        return []
    image = job(
        "kernel",
        f"the root image of {guest.suite_name(SUITE)}",
        lambda log: guest.Image(SUITE).make(log),
        priority=jobs.priority("make first"),
    )
    power_cut = os.path.join(table.TOOLS, "power-cut")
    return [
        image,
        job(
            "kernel",
            f"the README's test command in a guest of {SUITE}",
            lambda log: log.run(
                [
                    os.path.join(table.TOOLS, "suite"),
                    "--kernel",
                    SUITE,
                    "--wheel",
                    wheel.result,
                ]
            ),
            needs=[image, wheel],
            priority=jobs.priority("waiting"),
        ),
        job(
            "kernel",
            f"power cuts in a guest of {SUITE}",
            lambda log: log.run(
                [
                    power_cut,
                    "--kernel",
                    SUITE,
                    "--wheel",
                    wheel.result,
                    *POWER_CUT,
                    ctx.default.command,
                ]
            ),
            needs=[image, wheel],
            priority=jobs.priority("waiting"),
        ),
    ]


STEP = Step(
    "kernel",
    f"on the kernel of {guest.suite_name(SUITE)}, in a guest: the README's "
    "test command with its Python and the wheel, and a short power-cut run "
    "(the save, the save without fsync and the in-place rewrite, on ext4 "
    "and btrfs)",
    jobs_of,
    needs=("wheels",),
)
