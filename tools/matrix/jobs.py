"""The one job pool: jobs with dependencies, run side by side.

A job is a function of a Log, to which it writes what it does (and which
its commands write to).  Jobs run as soon as the jobs they need are done,
the longest-running kinds (those under emulation) and what they need first,
as many at once as $FSCLOBBER_JOBS (default: one more than the CPUs this
process may use).
Jobs that spend much of their time waiting on the network (making a
chroot) run in slots of their own beside those, as many at once as
$FSCLOBBER_MAKE_JOBS (default 4), so that the CPUs are kept busy while
they download.
When a job is done, one line says so; a failed job's whole log follows it.
After a failure no new job starts, and the jobs that needed the failed one
are reported as not run.
"""

from __future__ import annotations

import os
import selectors
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import IO, Generic, TextIO, TypeVar

START = time.monotonic()


def cpus() -> int:
    return len(os.sched_getaffinity(0))


def default_limit() -> int:
    """One more job than CPUs: jobs wait at times (on the network, on a
    child's sleep), and the spare one keeps every CPU busy meanwhile."""
    value = os.environ.get("FSCLOBBER_JOBS")
    return int(value) if value else cpus() + 1


def waiting_limit() -> int:
    """How many waiting jobs (see Job.waits) run at once."""
    value = os.environ.get("FSCLOBBER_MAKE_JOBS")
    return int(value) if value else 4


class Failed(Exception):
    """A command failed; its output is in the log already."""


class Log:
    """Where one job's output goes: a file of its own."""

    def __init__(
        self, name: str, directory: str | None = None, *, direct: bool = False
    ) -> None:
        self.name = name
        self.path: str | None = None
        if direct:  # straight to this process's standard error
            self.file = sys.stderr
        else:
            fd, self.path = tempfile.mkstemp(
                prefix="job-", suffix=".log", dir=directory
            )
            self.file = os.fdopen(fd, "w+", buffering=1, encoding="utf-8")
        self.processes: set[subprocess.Popen[str]] = set()
        # Set when the pool is interrupted: work that loops on its own (not
        # in a command, which is stopped) ends at its next look at it.
        self.stopped = threading.Event()
        self.lock = threading.Lock()
        self.cpu = 0.0  # seconds of CPU its commands used

    def write(self, text: str) -> None:
        self.file.write(text)

    def say(self, text: str) -> None:
        self.write(text.rstrip("\n") + "\n")

    def text(self) -> str:
        self.file.flush()
        if self.path is None:
            return ""
        with open(self.path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def run(
        self,
        argv: Sequence[str],
        *,
        env: dict[str, str] | None = None,
        cwd: str | None = None,
        check: bool = True,
        quiet: bool = False,
        capture: bool = False,
        both: bool = False,
        timeout: float | None = None,
        stdin: int | IO[str] | None = subprocess.DEVNULL,
        output: TextIO | None = None,
    ) -> subprocess.CompletedProcess[str]:
        """Run a command, in a session of its own (stopped as a group on
        an abort), with its output in this log (or, with capture,
        returned as text, its errors still in the log; with both, its
        output and its errors returned, and the end of them in the failure
        a failed command raises, and, given a timeout, the command killed
        and failed if it is still running after that many seconds; or,
        with output, all of it in that file instead)."""
        if timeout is not None and not both:
            raise ValueError("a timeout is for a command run with both")
        if not quiet:
            self.say("$ " + shlex.join(argv))
        self.file.flush()
        # A direct log passes the command's output through as it is.
        own = None if self.path is None else self.file
        if output is not None:
            own = output
        process = subprocess.Popen(
            argv,
            env=env,
            cwd=cwd,
            stdin=stdin,
            stdout=subprocess.PIPE if capture or both else own,
            stderr=subprocess.PIPE if both else own,
            text=True,
            start_new_session=True,
        )
        with self.lock:
            self.processes.add(process)
        out: str | None = None
        err: str | None = None
        expired = False
        try:
            if both:
                out, err, expired = read_both(process, timeout)
            elif process.stdout:
                out = process.stdout.read()
            # Reaped here rather than by communicate(), for the CPU time
            # the command and everything it waited for used.
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            self.cpu += usage.ru_utime + usage.ru_stime
        except BaseException:
            # An interrupt here (SIGINT, or SIGTERM as one): the command's
            # group goes too, since it is in a session of its own, where
            # neither reaches it.
            stop_group(process)
            raise
        finally:
            for pipe in (process.stdout, process.stderr):
                if pipe:
                    pipe.close()
            with self.lock:
                self.processes.discard(process)
        result = subprocess.CompletedProcess(
            argv, process.returncode, out, err
        )
        if expired:
            raise Failed(f"{shlex.join(argv)} did not end in {timeout} s")
        if check and process.returncode != 0:
            said = (err or out or "").strip()[-500:] if both else ""
            raise Failed(
                f"{shlex.join(argv)} exited with status {process.returncode}"
                + (f": {said}" if said else "")
            )
        return result

    def start(self, argv: Sequence[str], output: str) -> subprocess.Popen[str]:
        """A command left running in a session of its own, its output and
        errors in the file output, for the caller to stop (stop_group())
        once it is done with it."""
        with open(output, "w", encoding="utf-8") as out:
            return subprocess.Popen(
                list(argv),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                text=True,
                start_new_session=True,
            )

    def stop(self) -> None:
        self.stopped.set()
        with self.lock:
            for process in self.processes:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass

    def close(self) -> None:
        if self.path is not None:
            self.file.close()
            os.unlink(self.path)


def stop_group(process: subprocess.Popen[str], grace: float = 10) -> None:
    """Stop a command's process group, unless it has ended: SIGTERM, then
    SIGKILL after grace seconds, then a wait as long again."""
    for signum in (signal.SIGTERM, signal.SIGKILL):
        if process.poll() is not None:
            return
        try:
            os.killpg(process.pid, signum)
        except ProcessLookupError:
            return
        try:
            process.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue


def ask(
    argv: Sequence[str],
    *,
    check: bool = True,
    cwd: str | None = None,
    timeout: float | None = None,
) -> subprocess.CompletedProcess[str]:
    """A short question to the machine (a version, a path, whether a
    package is installed), run as every command is, in a session of its
    own and stopped on an interrupt: its output and its errors returned,
    and the end of them in the failure that a failed one raises."""
    return _ASKED.run(
        argv, check=check, cwd=cwd, quiet=True, both=True, timeout=timeout
    )


# Where the questions' commands would write: nothing reaches it, since
# they are quiet and their output is returned.
_ASKED = Log("questions", direct=True)


# What a job gives when it is done: a wheel's path, say.  Covariant, so
# that a job of any result can be waited for as a Job[object].
T = TypeVar("T", covariant=True)


@dataclass(eq=False)
class Job(Generic[T]):
    name: str
    work: Callable[[Log], T]
    needs: list[Job[object]] = field(default_factory=list)
    # Higher first, among the jobs that are ready.
    priority: int = 0
    # Waits on the network much of its time: takes one of the waiting
    # slots, not one of the CPUs'.
    waits: bool = False
    # Jobs with the same one of these never run side by side.
    apart: str = ""
    # What a successful job shows besides its line: nothing, or the last
    # line of its log (a test run's summary).
    show_last_line: bool = False
    state: str = "waiting"  # running, done, failed, skipped
    seconds: float = 0.0
    cpu: float = 0.0
    # What its work gave, once it is done: one item.
    _made: list[T] = field(default_factory=list)

    def __hash__(self) -> int:
        return id(self)

    def execute(self, log: Log) -> None:
        self._made = [self.work(log)]

    @property
    def result(self) -> T:
        """What its work gave; only a job that is done has it, and a job
        that waits for this one starts only once it is."""
        if not self._made:
            raise RuntimeError(
                f"{self.name} has no result: it is {self.state}"
            )
        return self._made[0]


# The order of the jobs that are ready, highest first, so that the slowest
# do not come last: the one table of it.  A place's work goes by how slow
# it is (SPEED, a place's rank), raised by what kind of work it is; the
# last three kinds go above all of that.
SPEED = {"emulated": 20, "native chroot": 10, "here": 0}
STEPS = {
    "test": 0,
    # Quick, and the tests under emulation wait for it.
    "build": 5,
    # A place, before anything there.
    "make": 6,
    # The steps that mostly wait (the power-cut harness's recordings past a
    # commit interval, the file-system matrix's mounts, the rebuild under
    # emulation): early, so that other work fills their waits.
    "waiting": 25,
    # An interpreter built from source: minutes, and what waits is quick.
    "make first": 26,
    # Every build waits for it.
    "sdist": 27,
}
ABOVE_ALL = ("waiting", "make first", "sdist")


def priority(kind: str, speed: int = 0) -> int:
    """The priority of a job of that kind (a key of STEPS) at a place of
    that speed (its rank)."""
    if kind in ABOVE_ALL:
        return STEPS[kind]
    return speed + STEPS[kind]


def stamp() -> str:
    return f"{time.monotonic() - START:.0f} s"


def run_all(
    jobs: Iterable[Job[object]],
    limit: int | None = None,
    *,
    out: TextIO | None = None,
    log_dir: str | None = None,
    quiet: bool = False,
) -> bool:
    """Run every job (and every job they need), at most limit of the CPUs'
    jobs and waiting_limit() of those that wait at once; True when all
    succeeded.  Quiet, only a failure is reported.  On an interrupt, the
    commands of the running jobs are stopped, and the jobs waited for."""
    out = out or sys.stdout
    limit = limit or default_limit()
    slots = {False: limit, True: waiting_limit()}
    every: list[Job[object]] = []
    seen: set[Job[object]] = set()

    def add(job: Job[object]) -> None:
        if job in seen:
            return
        seen.add(job)
        for need in job.needs:
            add(need)
        every.append(job)

    for job in jobs:
        add(job)
    # A job is as urgent as the most urgent one that waits for it, so that
    # a quick build that a long run needs starts before work that nothing
    # long waits for.  Each job comes after all it needs in every.
    urgency = {job: job.priority for job in every}
    for job in reversed(every):
        for need in job.needs:
            urgency[need] = max(urgency[need], urgency[job])
    pending = [job for job in every if job.state == "waiting"]
    condition = threading.Condition()
    running: dict[Job[object], Log] = {}
    failed = False
    alive = 0  # workers not yet ended

    def ready(job: Job[object]) -> bool:
        return all(need.state == "done" for need in job.needs)

    def blocked(job: Job[object]) -> bool:
        return any(need.state in ("failed", "skipped") for need in job.needs)

    def worker() -> None:
        nonlocal alive
        try:
            work()
        finally:
            with condition:
                alive -= 1
                condition.notify_all()

    def work() -> None:
        nonlocal failed
        while True:
            with condition:
                while True:
                    for job in [j for j in pending if blocked(j)]:
                        job.state = "skipped"
                        pending.remove(job)
                        condition.notify_all()
                    if failed or not pending:
                        return
                    busy = [j.waits for j in running]
                    apart = {j.apart for j in running} - {""}
                    candidates = [
                        j
                        for j in pending
                        if ready(j)
                        and busy.count(j.waits) < slots[j.waits]
                        and j.apart not in apart
                    ]
                    if candidates:
                        job = max(candidates, key=urgency.__getitem__)
                        pending.remove(job)
                        job.state = "running"
                        log = Log(job.name, log_dir)
                        running[job] = log
                        break
                    condition.wait()
            began = time.monotonic()
            try:
                job.execute(log)
                state = "done"
            except Failed as exc:
                log.say(str(exc))
                state = "failed"
            except Exception as exc:  # reported with the job's log
                import traceback

                log.write(traceback.format_exc())
                log.say(f"{type(exc).__name__}: {exc}")
                state = "failed"
            job.seconds = time.monotonic() - began
            job.cpu = log.cpu
            text = log.text()
            with condition:
                job.state = state
                del running[job]
                if state != "done" or not quiet:
                    report(job, text, out)
                if state == "failed":
                    failed = True
                condition.notify_all()
            log.close()

    waiters = sum(1 for job in pending if job.waits)
    alive = limit + min(waiters, slots[True])
    # The workers are waited for through the count of those alive, not
    # with Thread.join: a join that an interrupt breaks into can leave its
    # thread taken for ended (CPython 3.11), and the pool would then return
    # while its jobs still run.
    try:
        for _ in range(alive):
            threading.Thread(target=worker, daemon=True).start()
        with condition:
            while alive:
                condition.wait(0.5)
    except BaseException:
        with condition:
            failed = True
            for log in running.values():
                log.stop()
            condition.notify_all()
            while alive:
                condition.wait()
        raise
    for job in every:
        if job.state == "skipped" and not quiet:
            print(f"--- not run: {job.name}", file=out, flush=True)
    return all(job.state == "done" for job in every)


def read_both(
    process: subprocess.Popen[str], timeout: float | None
) -> tuple[str, str, bool]:
    """All a process writes to its output and its errors, read side by
    side (so that neither pipe fills) in this thread; its process group
    killed once timeout seconds have passed.  Whether it was killed."""
    assert process.stdout and process.stderr
    pipes = {process.stdout.fileno(): [b""], process.stderr.fileno(): [b""]}
    deadline = None if timeout is None else time.monotonic() + timeout
    with selectors.DefaultSelector() as waiting:
        for fd in pipes:
            waiting.register(fd, selectors.EVENT_READ)
        while waiting.get_map():
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                return "", "", True
            for key, _ in waiting.select(left):
                data = os.read(key.fd, 65536)
                if data:
                    pipes[key.fd].append(data)
                else:
                    waiting.unregister(key.fd)
    out, err = (
        b"".join(chunks).decode(errors="replace") for chunks in pipes.values()
    )
    return out, err, False


def report(job: Job[object], text: str, out: TextIO) -> None:
    if job.state == "done":
        line = (
            f"--- {job.name}: {job.seconds:.0f} s, {job.cpu:.0f} s of CPU "
            f"(at {stamp()})"
        )
        if job.show_last_line:
            lines = text.rstrip().splitlines()
            if lines:
                line += "\n" + lines[-1]
        print(line, file=out, flush=True)
    else:
        print(
            f"--- FAILED: {job.name}, after {job.seconds:.0f} s "
            f"(at {stamp()}); its log:\n{text.rstrip()}\n--- end of the log "
            f"of {job.name}",
            file=out,
            flush=True,
        )
