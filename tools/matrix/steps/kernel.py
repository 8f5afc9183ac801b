"""The suite and a short power-cut run in a guest booted with Debian 12's
kernel (tools/suite --kernel, tools/power-cut --kernel)."""

from __future__ import annotations

from .. import guest, jobs, table
from ..graph import Run, Wheels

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


def kernel(run: Run, wheels: Wheels) -> list[jobs.Job[object]]:
    wheel = wheels.own(run.default)
    if wheel is None:
        return []
    image = jobs.Job(
        f"the root image of {guest.suite_name(SUITE)}",
        guest.Image(SUITE).make,
        priority=jobs.priority("make first"),
    )
    needs = [image, *wheel.needs]
    waiting = jobs.priority("waiting")
    return [
        image,
        jobs.Job(
            f"the README's test command in a guest of {SUITE}",
            lambda log: log.run(
                [
                    table.tool("suite"),
                    "--kernel",
                    SUITE,
                    "--wheel",
                    wheel.path(),
                ]
            ),
            needs=needs,
            priority=waiting,
        ),
        jobs.Job(
            f"power cuts in a guest of {SUITE}",
            lambda log: log.run(
                [
                    table.tool("power-cut"),
                    "--kernel",
                    SUITE,
                    "--wheel",
                    wheel.path(),
                    *POWER_CUT,
                    run.default.command,
                ]
            ),
            needs=needs,
            priority=waiting,
        ),
    ]
