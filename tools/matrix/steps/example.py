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
    """How many renames an strace -y trace shows, each followed by an
    fsync of the renamed file's directory before the next rename (the
    file's own fsync may come between); fails at a rename that it is not.
    A rename through a directory descriptor (/proc/self/fd/N/NAME) is in
    the directory of the file NAME that was last flushed, as the trace
    shows it."""
    calls = []  # successful calls, in order: (name, argument text)
    for line in trace.splitlines():
        m = re.match(r"(?:\d+ +)?(\w+)\((.*)\) += 0$", line.strip())
        if m:
            calls.append((m[1], m[2]))
    flushed = {}  # the directory of each file flushed, by its name
    renames = 0
    for i, (name, arg) in enumerate(calls):
        if name == "fsync":
            path = arg.partition("<")[2].rstrip(">")
            flushed[os.path.basename(path)] = os.path.dirname(path)
        if not name.startswith("rename"):
            continue
        renames += 1
        source, target = re.findall(r'"([^"]*)"', arg)[-2:]
        directory = os.path.dirname(target)
        if re.fullmatch(r"/proc/self/fd/\d+", directory):
            directory = flushed.get(os.path.basename(source), directory)
        after = []
        for later in calls[i + 1 :]:
            if later[0].startswith("rename"):
                break
            after.append(later)
        if ("fsync", directory) not in [
            (n, a.partition("<")[2].rstrip(">")) for n, a in after
        ]:
            raise jobs.Failed(
                f"a rename not followed by a flush of {directory}: "
                f"{calls[i : i + 1 + len(after)]}"
            )
    if not renames:
        raise jobs.Failed("the trace shows no rename")
    return renames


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
