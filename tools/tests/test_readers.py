"""What the tools read from other programs' output, and the job pool: each
reader given the text its program prints, and the pool given jobs that
need, fail and wait for each other."""

import _thread
import io
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from matrix import audit, build, jobs, sanitizers, table, windows
from matrix.places import chroot
from matrix.steps import default

T = table.load(host_arch="amd64")


@pytest.mark.parametrize(
    "platform, arch, libc, refused",
    [
        ("manylinux1_x86_64.manylinux_2_5_x86_64", "amd64", "glibc", None),
        (
            "manylinux2014_aarch64.manylinux_2_17_aarch64",
            "arm64",
            "glibc",
            None,
        ),
        ("manylinux_2_31_riscv64", "riscv64", "glibc", None),
        ("musllinux_1_2_x86_64", "amd64", "musl", None),
        (
            "manylinux_2_28_x86_64",
            "amd64",
            "glibc",
            "needs glibc newer than 2.17",
        ),
        ("manylinux_2_17_aarch64", "amd64", "glibc", "is not a glibc tag"),
        ("linux_x86_64", "amd64", "glibc", "is not a glibc tag"),
        ("musllinux_1_2_x86_64", "amd64", "glibc", "is not a glibc tag"),
        ("manylinux_2_17_x86_64", "amd64", "musl", "is not a musl tag"),
        ("musllinux_1_3_x86_64", "amd64", "musl", "needs musl newer than 1.2"),
    ],
)
def test_a_wheels_platform_tags_are_checked_against_its_policy(
    platform: str, arch: str, libc: str, refused: str | None
) -> None:
    wheel = f"fsclobber-1.0-cp311-cp311-{platform}.whl"
    if refused is None:
        audit.check_tags(wheel, T.arches[arch], libc)
    else:
        with pytest.raises(jobs.Failed, match=refused):
            audit.check_tags(wheel, T.arches[arch], libc)


def test_warnings_are_found_in_a_builds_output() -> None:
    output = """\
+ meson setup /tmp/src /tmp/src/.mesonpy-x
WARNING: Location 'file:///opt/pypi/simple/meson/' is ignored: it is neither \
a file nor a directory.
../module/fsclobber.cpp:12:5: warning: unused variable 'x' [-Wunused-variable]
Build targets in project: 1
WARNING: Project specifies a minimum meson_version '>=1.3.0'
[2/2] Linking target fsclobber.cpython-311-x86_64-linux-gnu.so
"""
    assert build.warnings_in(output) == [
        "../module/fsclobber.cpp:12:5: warning: unused variable 'x' "
        "[-Wunused-variable]",
        "WARNING: Project specifies a minimum meson_version '>=1.3.0'",
    ]


@pytest.mark.parametrize(
    "output, found",
    [
        (
            "INFO: Loaded 1 modules   (133 inline 8-bit counters): 133 "
            "[0x7f00, 0x7f85),\n"
            "#2\tINITED cov: 12 ft: 13 corp: 1/1b exec/s: 0 rss: 40Mb\n"
            "#3\tNEW    cov: 15 ft: 16 corp: 2/3b lim: 4 exec/s: 0 rss: 40Mb\n"
            "#4096\tpulse  cov: 60 ft: 80 corp: 9/30b exec/s: 2048 rss: 41Mb\n"
            "#9000\tDONE   cov: 72 ft: 95 corp: 11/40b exec/s: 15 rss: 42Mb\n",
            (133, 12, 72),
        ),
        # Nothing of the module covered when the corpus was read.
        (
            "INFO: Loaded 1 modules   (133 inline 8-bit counters): 133\n"
            "#2\tINITED exec/s: 0 rss: 44Mb\n"
            "#5\tNEW    cov: 3 ft: 3 corp: 2/2b exec/s: 0 rss: 44Mb\n",
            (133, 0, 3),
        ),
        ("no fuzzer ran\n", (None, None, None)),
    ],
)
def test_the_fuzzers_coverage_is_read_from_its_output(
    output: str, found: tuple[int | None, int | None, int | None]
) -> None:
    assert sanitizers.coverage(output) == found


TRACE = """\
1234  fsync(3</tmp/d/.tmp-1>)          = 0
1234  rename("/proc/self/fd/5/.tmp-1", "/proc/self/fd/5/settings.json") = 0
1234  fsync(4</tmp/d>)                 = 0
1234  rename("/tmp/d/.tmp-2", "/tmp/d/settings.json") = 0
1234  fsync(4</tmp/d>)                 = 0
"""


@pytest.mark.parametrize(
    "trace, refused",
    [
        (TRACE, None),
        # The renamed file flushed before its directory, as the save does.
        (
            TRACE.replace(
                "1234  fsync(4</tmp/d>)",
                "1234  fsync(3</tmp/d/settings.json>) = 0\n"
                "1234  fsync(4</tmp/d>)",
                1,
            ),
            None,
        ),
        # A rename whose directory is not flushed before the next one.
        (TRACE.rsplit("\n", 2)[0] + "\n", "not followed by a flush of /tmp/d"),
        # The next call flushes another directory.
        (TRACE.replace("fsync(4</tmp/d>)", "fsync(4</tmp>)", 1), "/tmp/d"),
        # A rename through a descriptor, of a file never flushed: its
        # directory cannot be told.
        (TRACE.split("\n", 1)[1], "flush of /proc/self/fd/5"),
        # A failed rename is not one.
        ('rename("/tmp/a", "/tmp/b") = -1 ENOENT\n', "no rename"),
    ],
)
def test_each_rename_in_a_trace_is_followed_by_its_directorys_flush(
    trace: str, refused: str | None
) -> None:
    if refused is None:
        assert default.renames_flushed(trace) == 2
    else:
        with pytest.raises(jobs.Failed, match=refused):
            default.renames_flushed(trace)


# objdump -p of a Windows library, as mingw-w64's prints it (its imports
# and its export table, the lines around them left out).
OBJDUMP = """\
The Import Tables (interpreted .idata section contents)
 vma:            Hint    Time      Forward  DLL       First
                 Table   Stamp     Chain    Name      Thunk
 00025000\t0002503c 00000000 00000000 0002559c 000251ac

\tDLL Name: KERNEL32.dll
\tvma:  Hint/Ord Member-Name Bound-To
\t2531c\t  283  GetLastError
\t25334\t  319  MoveFileExW

\tDLL Name: python3.dll
\tvma:  Hint/Ord Member-Name Bound-To
\t25400\t    5  PyArg_ParseTuple

[Ordinal/Name Pointer] Table
\t[   0] PyInit_fsclobber
"""


def test_a_windows_librarys_imports_and_exports_are_read() -> None:
    assert windows.pe_tables(OBJDUMP) == (
        ["KERNEL32.dll", "python3.dll"],
        ["PyInit_fsclobber"],
        ["GetLastError", "MoveFileExW", "PyArg_ParseTuple"],
    )


# --- the job pool ----------------------------------------------------------


def job(name: str, done: list[str], **kwargs: object) -> jobs.Job[str]:
    def work(log: jobs.Log) -> str:
        done.append(name)
        return name.upper()

    return jobs.Job(name, work, **kwargs)  # type: ignore[arg-type]


def test_an_interrupt_tells_the_running_jobs_and_waits_for_them() -> None:
    # A job that loops on its own, looking at its log's stopped between
    # pieces of work, ends once the pool is interrupted; the pool returns
    # only once it has ended, what it was doing undone.
    pieces: list[int] = []
    ended = []

    def loop(log: jobs.Log) -> None:
        # (Bounded, so that a pool that does not tell fails, not hangs.)
        while not log.stopped.wait(0.01) and len(pieces) < 1000:
            pieces.append(1)
        time.sleep(0.2)  # undoing what it did
        ended.append(True)

    # An interrupt, even where this runs with SIGINT ignored (started in
    # the background, as CI may start it).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    threading.Timer(0.3, _thread.interrupt_main).start()
    began = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            jobs.run_all([jobs.Job("loop", loop)], 2, out=io.StringIO())
    finally:
        signal.signal(signal.SIGINT, previous)
    assert ended and pieces and time.monotonic() - began < 5


def test_a_job_runs_after_what_it_needs_and_gets_its_result() -> None:
    done: list[str] = []
    first = job("first", done)
    seen = []
    # Before it is done, it has none.
    with pytest.raises(RuntimeError, match="first has no result"):
        print(first.result)

    def second(log: jobs.Log) -> None:
        seen.append(first.result)

    out = io.StringIO()
    assert jobs.run_all(
        [jobs.Job("second", second, needs=[first])], 4, out=out
    )
    assert done == ["first"] and seen == ["FIRST"]
    assert out.getvalue().count("--- ") == 2


def test_a_failure_stops_what_needs_it_and_starts_nothing_new() -> None:
    done: list[str] = []

    def fails(log: jobs.Log) -> None:
        log.say("what went wrong")
        raise jobs.Failed("it failed")

    broken = jobs.Job("broken", fails, priority=10)
    after = job("after", done, needs=[broken])
    later = job("later", done)  # ready, but lower: it would start next
    out = io.StringIO()
    assert not jobs.run_all([after, later], 1, out=out)
    text = out.getvalue()
    assert done == []
    assert (broken.state, after.state, later.state) == (
        "failed",
        "skipped",
        "waiting",
    )
    assert "--- FAILED: broken" in text and "what went wrong" in text
    assert "--- not run: after" in text


def test_the_pool_runs_the_highest_first_within_its_slots() -> None:
    done: list[str] = []
    low, high = job("low", done, priority=0), job("high", done, priority=5)
    assert jobs.run_all([low, high], 1, out=io.StringIO())
    assert done == ["high", "low"]
    # A job that a higher one needs goes with it, before one between them.
    done.clear()
    base = job("base", done, priority=0)
    top = job("top", done, priority=9, needs=[base])
    middle = job("middle", done, priority=5)
    assert jobs.run_all([middle, top], 1, out=io.StringIO())
    assert done == ["base", "top", "middle"]
    # With one CPU slot, a job that waits (on the network) runs beside the
    # one that computes, in a slot of its own; two that compute do not.
    started = threading.Barrier(2, timeout=5)

    def meet(log: jobs.Log) -> None:
        started.wait()

    beside = [jobs.Job("cpu", meet), jobs.Job("net", meet, waits=True)]
    assert jobs.run_all(beside, 1, out=io.StringIO())
    started = threading.Barrier(2, timeout=0.5)
    alone = [jobs.Job("cpu 1", meet), jobs.Job("cpu 2", meet)]
    assert not jobs.run_all(alone, 1, out=io.StringIO())
    # Two jobs kept apart do not run side by side, in slots to spare; one
    # that is not kept apart runs beside such a job.
    started = threading.Barrier(2, timeout=0.5)
    kept = [jobs.Job(f"ft {i}", meet, apart="ft") for i in (1, 2)]
    assert not jobs.run_all(kept, 4, out=io.StringIO())
    started = threading.Barrier(2, timeout=5)
    beside = [jobs.Job("ft 3", meet, apart="ft"), jobs.Job("gil", meet)]
    assert jobs.run_all(beside, 4, out=io.StringIO())


def test_a_quiet_pool_reports_its_failure_alone() -> None:
    done: list[str] = []

    def fails(log: jobs.Log) -> None:
        raise jobs.Failed("the third state")

    out = io.StringIO()
    made = [job(f"state {i}", done) for i in range(3)]
    assert not jobs.run_all(
        [*made, jobs.Job("bad", fails)], 1, out=out, quiet=True
    )
    assert out.getvalue().startswith("--- FAILED: bad")
    assert "--- state" not in out.getvalue()


# (command, its output and errors as run(both=True, timeout=2) gives
# them, or the failure it raises)
COMMANDS = [
    (["sh", "-c", "echo out; echo err >&2"], "out\n", "err\n", None),
    # Errors enough to fill a pipe while the output is read.
    (
        ["sh", "-c", "head -c 200000 /dev/zero >&2; echo done"],
        "done\n",
        "\0" * 200000,
        None,
    ),
    (["sh", "-c", "echo said >&2; exit 3"], "", "", "status 3: said"),
    (["sleep", "30"], "", "", "did not end in 2 s"),
]


@pytest.mark.parametrize("argv, out, err, failure", COMMANDS)
def test_a_command_gives_its_output_and_errors_or_says_why_it_failed(
    argv: list[str], out: str, err: str, failure: str | None
) -> None:
    log = jobs.Log("test", direct=True)
    began = time.monotonic()
    if failure:
        with pytest.raises(jobs.Failed, match=failure):
            log.run(argv, both=True, quiet=True, timeout=2)
    else:
        ran = log.run(argv, both=True, quiet=True, timeout=2)
        assert (ran.stdout, ran.stderr) == (out, err)
    assert time.monotonic() - began < 10


COMMANDS_HERE = sorted(
    name
    for name in os.listdir(table.TOOLS)
    if os.path.isfile(os.path.join(table.TOOLS, name))
    and os.access(os.path.join(table.TOOLS, name), os.X_OK)
)


@pytest.mark.parametrize("name", COMMANDS_HERE)
def test_every_command_answers_help_and_does_nothing_else(name: str) -> None:
    path = os.path.join(table.TOOLS, name)
    with open(path, encoding="utf-8") as f:
        python = "python" in f.readline()
    argv = [sys.executable, path] if python else [path]
    done = subprocess.run(
        [*argv, "--help"], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert f"tools/{name}" in done.stdout and "---" not in done.stdout


@pytest.mark.parametrize(
    "given, refused",
    [
        ("/dev", True),
        ("/dev/", True),
        ("/dev/shm", True),
        ("/dev/../dev/pts", True),
        ("LINK", True),  # a link to /dev, made by the test
        ("/devices", False),
        ("/tmp", False),
    ],
)
def test_a_chroot_never_gets_this_machines_dev_bound_in(
    tmp_path: pathlib.Path, given: str, refused: bool
) -> None:
    if given == "LINK":
        (tmp_path / "link").symlink_to("/dev")
        given = str(tmp_path / "link")
    if refused:
        with pytest.raises(jobs.Failed, match="never bound in"):
            chroot.bind_target(given)
    else:
        assert chroot.bind_target(given) == os.path.realpath(given)
