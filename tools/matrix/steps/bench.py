"""A quick run of the benchmark, with the stable-ABI wheel beside the
per-version one."""

from __future__ import annotations

import tempfile

from .. import jobs, requirements
from ..graph import Context, Step, with_default_wheel
from ..interpreter import Interpreter


def run(
    interp: Interpreter,
    wheel: str,
    abi3_wheel: str,
    work: str,
    log: jobs.Log,
) -> None:
    """A quick run of the benchmark, with the stable-ABI wheel beside."""
    abi3 = tempfile.mkdtemp(prefix="abi3-", dir=work)
    interp.run(
        log,
        requirements.pip_install(
            interp.command, ["--no-deps", abi3_wheel], target=abi3
        ),
    )
    disk = tempfile.mkdtemp(prefix="bench-disk-", dir=work)
    interp.test(
        log,
        wheel=wheel,
        script=["bench/bench.py", "--quick", "--disk", disk, "--abi3", abi3],
    )


def jobs_of(ctx: Context) -> list[jobs.Job]:
    abi3 = ctx.host_abi3
    return with_default_wheel(
        ctx,
        "bench",
        "quick",
        lambda log, wheel: run(
            ctx.default, wheel, abi3.result if abi3 else "", ctx.work, log
        ),
        extra=[abi3],
    )


STEP = Step(
    "bench",
    "a quick run of the benchmark, with the stable-ABI wheel beside the "
    "per-version one",
    jobs_of,
    needs=("wheels",),
)
