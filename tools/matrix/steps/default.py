"""What runs on the default interpreter against its own wheel besides the
suite: the type stubs and mypy on the save, the example traced, and a quick
run of the benchmark with the stable-ABI wheel beside."""

from __future__ import annotations

import os
import re
import tempfile

from .. import jobs, requirements, table
from ..graph import Run
from ..interpreter import Interpreter


def typing_checks(run: Run, log: jobs.Log, wheel: str) -> None:
    """The stubs against the module (stubtest needs the module installed
    beside mypy), mypy --strict on the save as the wheel installs it, and
    mypy on right and wrong calls of both."""
    interp = run.default
    pins = interp.pins("typing", log)
    mypy = [
        "-m",
        "mypy",
        "--strict",
        "--no-incremental",
        "--cache-dir=/dev/null",
    ]
    for args in (
        ["-m", "mypy.stubtest", "fsclobber"],
        [*mypy, "-p", "fsclobber_save"],
        [
            *mypy,
            "--warn-unused-ignores",
            os.path.join(table.ROOT, "tests", "typing", "calls.py"),
        ],
    ):
        interp.test(log, wheel=wheel, requirements=pins, python_args=args)


def traced_example(run: Run, log: jobs.Log, wheel: str) -> None:
    """The example under strace: every rename it makes is followed by an
    fsync of the renamed file's directory."""
    trace = os.path.join(
        tempfile.mkdtemp(prefix="trace-", dir=run.work), "example.trace"
    )
    run.default.test(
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


def bench(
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
