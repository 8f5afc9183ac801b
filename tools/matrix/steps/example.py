"""The example, traced: every rename is followed by a flush of its
directory."""

from __future__ import annotations

import os
import re
import tempfile

from .. import jobs
from ..graph import Context, Step, with_default_wheel
from ..interpreter import Interpreter


def traced_example(
    interp: Interpreter, wheel: str, work: str, log: jobs.Log
) -> None:
    """The example under strace: every rename it makes is followed by an
    fsync of the renamed file's directory."""
    trace = os.path.join(
        tempfile.mkdtemp(prefix="trace-", dir=work), "example.trace"
    )
    interp.test(
        log,
        wheel=wheel,
        prefix=[
            "strace",
            "-f",
            "-y",
            "-qq",
            "-e",
            "trace=rename,renameat,renameat2,fsync",
            "-o",
            trace,
        ],
        script=["examples/atomic_save.py"],
    )
    with open(trace, encoding="utf-8", errors="replace") as f:
        renames = renames_flushed(f.read())
    log.say(f"{renames} renames, each followed by an fsync of its directory")


def renames_flushed(trace: str) -> int:
    """How many renames an strace -y trace shows, each of which its next
    successful call, an fsync of the renamed file's directory, follows;
    fails at a rename that it does not."""
    calls = []  # successful calls, in order: (name, argument text)
    for line in trace.splitlines():
        m = re.match(r"(?:\d+ +)?(\w+)\((.*)\) += 0$", line.strip())
        if m:
            calls.append((m[1], m[2]))
    renames = [
        i for i, (name, _) in enumerate(calls) if name.startswith("rename")
    ]
    if not renames:
        raise jobs.Failed("the trace shows no rename")
    for i in renames:
        directory = os.path.dirname(re.findall(r'"([^"]*)"', calls[i][1])[-1])
        name, arg = calls[i + 1] if i + 1 < len(calls) else ("", "")
        if not (name == "fsync" and arg.endswith(f"<{directory}>")):
            raise jobs.Failed(
                f"a rename not followed by a flush of {directory}: "
                f"{calls[i : i + 2]}"
            )
    return len(renames)


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        ctx,
        "example",
        "traced",
        lambda log, wheel: traced_example(ctx.default, wheel, ctx.work, log),
    )


STEP = Step(
    "example",
    "the example, traced: every rename is followed by a flush of its "
    "directory",
    jobs_of,
    needs=("wheels",),
    telling=True,
)
