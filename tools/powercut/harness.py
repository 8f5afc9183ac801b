"""Record each workload on each file system, rebuild its crash states,
check each, and report.

Recordings run side by side (most of one is waiting past the file
system's commit), then the states of all of them are checked side by side,
each worker with its own image, loop device and mount point.
"""

from __future__ import annotations

import dataclasses
import itertools
import os
import re
import sys
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import TypeVar

from matrix import jobs

from . import states, system, trace, workloads

Item = TypeVar("Item")
Made = TypeVar("Made")

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDER = os.path.join(HERE, "recorder.py")
WORKLOADS = os.path.join(HERE, "workloads.py")
STEPPER = os.path.join(HERE, "stepper.c")
# What a row of the report says of the commits inside a save: none but
# its own, or one forced after a step (a recording for each step).
COMMITS = ("none", "each step")


# A row of the report: file system, save, start, commits.
Key = tuple[str, str, str, str]


@dataclass(frozen=True)
class Case:
    fs: system.FileSystem
    save: workloads.Save
    start: str  # one of workloads.STARTS
    recording: int
    step: int = 0  # the step after which the file system commits; 0: none

    @property
    def slug(self) -> str:
        fs = re.sub(r"[^a-z0-9]+", "-", self.fs.name.lower())
        save = re.sub(r"[^a-z0-9]+", "-", self.save.name.lower())
        tail = f"--step-{self.step}" if self.step else ""
        return f"{fs}--{save}--{self.start}--{self.recording}{tail}"

    @property
    def key(self) -> Key:
        """Its row of the report: file system, save, start, commits."""
        return (
            self.fs.name,
            self.save.name,
            self.start,
            COMMITS[bool(self.step)],
        )


@dataclass
class Recording:
    case: Case
    directory: str  # holds base.img and trace.bin
    trace: trace.Trace
    steps: list[str]  # each step of the save, as the stepper said it

    @property
    def base(self) -> str:
        return os.path.join(self.directory, "base.img")

    def where(self) -> str:
        """Where its forced commit fell, for a report."""
        if not self.case.step:
            return ""
        said = self.steps[self.case.step - 1].partition("\t")[2]
        return f"a commit after step {self.case.step}, {said}: "


@dataclass
class Result:
    recording: Recording
    state: states.State
    outcome: workloads.Outcome
    digest: str  # a failure's image's SHA-256, as built; else ""


@dataclass
class Tally:
    states: int = 0
    kinds: dict[str, int] = field(
        default_factory=lambda: {"old": 0, "new": 0, "lost": 0}
    )
    lost: dict[str, int] = field(default_factory=dict)  # what was found
    failed: list[Result] = field(default_factory=list)


class Stopped(Exception):
    """An interrupt asked the run to stop."""


def wait_for(test: Callable[[], bool], what: str, timeout: float = 20) -> None:
    """Until test() holds, for timeout seconds on a quick machine."""
    deadline = time.monotonic() + system.scaled(timeout)
    while not test():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.02)


def record(
    case: Case,
    python: str,
    stepper: str,
    keep: str,
    commit_wait: float | None,
    res: system.Resources,
) -> Recording:
    """Run the case's save on a fresh file system over the recorder, with
    the stepper (the built stepper.c) preloaded, which writes down its
    steps and commits the file system after the case's step; the second
    unrelated sync after commit_wait seconds, or by default once the file
    system's periodic commit has passed (at once with a forced commit:
    that recording is there for the commit inside the save)."""
    fs = case.fs
    d = os.path.join(keep, case.slug)
    os.makedirs(d)
    base = os.path.join(d, "base.img")
    with open(base, "wb") as f:
        f.truncate(fs.size)
    system.run([*fs.mkfs, base])
    # The files it starts from, made and synced before the recording.
    setup = os.path.join(d, "setup")
    os.mkdir(setup)
    device = res.loop(base)
    res.mount(device, setup, fs.fstype, fs.record_options)
    workloads.setup(case.save, setup)
    res.release(f"mount {setup}")
    res.release(f"loop {device}")
    os.rmdir(setup)
    # The recording: the same disk, served by the recorder.
    disk = os.path.join(d, "disk.img")
    states.sparse_copy(base, disk)
    served = os.path.join(d, "fuse")
    os.mkdir(served)
    log = os.path.join(d, "trace.bin")
    recorder = res.process(
        [sys.executable, RECORDER, disk, served, log],
        os.path.join(d, "recorder.log"),
    )

    def serving() -> bool:
        if recorder.poll() is not None:
            with open(os.path.join(d, "recorder.log"), errors="replace") as f:
                raise RuntimeError(f"the recorder stopped: {f.read()[-500:]}")
        return os.path.ismount(served) and os.path.exists(
            os.path.join(served, "disk")
        )

    wait_for(serving, "the recorder")
    res.adopt(f"mount {served}", lambda: system.unmount(served))
    device = res.loop(os.path.join(served, "disk"), direct_io=True)
    dio = system.run(
        ["losetup", "--list", "--noheadings", "--output", "DIO", device]
    ).stdout.strip()
    if dio != "1":
        raise RuntimeError(f"{device} does not do direct I/O to the recorder")
    mnt = os.path.join(d, "mnt")
    os.mkdir(mnt)
    res.mount(device, mnt, fs.fstype, fs.record_options)
    wait = fs.commit + 1 if commit_wait is None else commit_wait
    if case.step:
        wait = 0
    marks = os.path.join(served, "marks")
    steps = os.path.join(d, "steps.txt")
    open(steps, "wb").close()
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), stepper]))
    system.run(
        [
            python,
            WORKLOADS,
            case.save.name,
            case.start,
            mnt,
            marks,
            str(wait),
            str(case.recording),
        ],
        waits=wait,
        env=dict(
            os.environ,
            LD_PRELOAD=preload,
            FSCLOBBER_MARKS=marks,
            FSCLOBBER_STEPS=steps,
            FSCLOBBER_SAVE_DIR=mnt,
            FSCLOBBER_COMMIT_AT=str(case.step),
            FSCLOBBER_COMMIT_FILE=os.path.join(mnt, "other"),
        ),
    )
    res.release(f"mount {mnt}")
    res.release(f"loop {device}")
    res.release(f"mount {served}")
    res.release(f"process {recorder.pid}")
    for leftover in (mnt, served):
        os.rmdir(leftover)
    os.unlink(disk)
    with open(steps, encoding="utf-8", errors="replace") as lines:
        said = lines.read().splitlines()
    if case.step and len(said) < case.step:
        raise RuntimeError(
            f"{case.slug}: the save made {len(said)} steps this time, and "
            f"no step {case.step} (a save must make the same steps each "
            "time)"
        )
    return Recording(case, d, trace.load(log), said)


def check(
    rec: Recording,
    state: states.State,
    slot: str,
    durable: bool,
    res: system.Resources,
) -> tuple[workloads.Outcome, str]:
    """Build the state's image, mount it (its journal or log replays),
    judge what it holds (durable: as a save that promises the new content
    once it returned), unmount it, and run the file system's checker; the
    outcome, and for a state that breaks a durable save's invariant (a
    failure, reported with it) the SHA-256 of its image as built ("" for
    the others)."""
    fs = rec.case.fs
    image = os.path.join(slot, "state.img")
    states.build(rec.base, rec.trace, state, image)
    mnt = os.path.join(slot, "mnt")
    os.makedirs(mnt, exist_ok=True)
    saved = state.barrier >= rec.trace.marks["saved"]
    device = res.loop(image)
    with system.mounted_alone(fs, rec.directory, device):
        try:
            res.mount(device, mnt, fs.fstype, fs.replay_options)
        except jobs.Failed as exc:
            res.release(f"loop {device}")
            outcome = workloads.Outcome(
                "lost", "does not mount", (f"does not mount: {exc}",)
            )
            return outcome, built_digest(rec, state, image) if durable else ""
        outcome = workloads.judge(rec.case.save, mnt, saved, durable)
        res.release(f"mount {mnt}")
    res.release(f"loop {device}")
    checked = system.run([*fs.fsck, image], check=False, timeout=300)
    if checked.returncode != 0:
        said = (checked.stdout + checked.stderr).strip().splitlines()
        problem = f"{fs.fsck[0]} exited with {checked.returncode}: " + (
            said[-1] if said else ""
        )
        outcome = workloads.Outcome(
            outcome.kind, outcome.detail, (*outcome.problems, problem)
        )
    broken = durable and bool(outcome.problems)
    digest = built_digest(rec, state, image) if broken else ""
    os.unlink(image)
    return outcome, digest


def built_digest(rec: Recording, state: states.State, image: str) -> str:
    """The SHA-256 of the state's image as built, built again at image
    (mounting changed it), as the rebuild command builds it.  Only a
    failure's is worked out: hashing every state's 256 to 300 MB
    image cost several times the CPU of checking it."""
    states.build(rec.base, rec.trace, state, image)
    return states.digest(image)


def side_by_side(
    items: Sequence[Item],
    work: Callable[[system.Resources, str, Item], Made],
    jobs_at_once: int,
    what: str,
    stop: threading.Event,
    done: Callable[[int], None] = lambda count: None,
) -> list[Made]:
    """work(resources, slot, item) for each item, by jobs_at_once workers
    side by side, as jobs of the tools' job pool: each worker has resources
    and a slot (a name) of its own and takes the next item until none is
    left, or until stop is set; done is told the count of those done after
    each.  The results, in the items' order.  A worker's failure stops the
    others after what they are doing, and is raised; an interrupt waits
    for them the same way."""
    todo = list(enumerate(items))
    todo.reverse()  # taken from the end
    lock = threading.Lock()
    results: dict[int, Made] = {}

    def worker(slot: str) -> Callable[[jobs.Log], None]:
        def run(log: jobs.Log) -> None:
            # An interrupt of the pool sets stop: each worker ends after
            # the item it is at, not after all of them.
            log.stopped = stop
            res = system.Resources()
            try:
                while not stop.is_set():
                    with lock:
                        if not todo:
                            return
                        index, item = todo.pop()
                    made = work(res, slot, item)
                    with lock:
                        results[index] = made
                        done(len(results))
            except BaseException:
                stop.set()
                raise
            finally:
                failed = res.close()
                if failed:
                    print("--- could not undo: " + "; ".join(failed))

        return run

    workers = [
        jobs.Job(f"{what} {i}", worker(str(i))) for i in range(jobs_at_once)
    ]
    try:
        ok = jobs.run_all(workers, jobs_at_once, quiet=True)
    except KeyboardInterrupt:
        raise Stopped from None
    if stop.is_set() and ok:
        raise Stopped
    if not ok:
        raise RuntimeError(f"a {what} failed (its log is above)")
    return [results[i] for i in sorted(results)]


def replay(
    recordings: list[Recording],
    seed: str,
    caps: tuple[int, int],
    work: str,
    jobs_at_once: int,
    durable: set[str],
    stop: threading.Event,
) -> list[Result]:
    """Every state drawn for every recording, checked side by side: about
    caps[0] of each, and caps[1] of each recording with a forced commit."""
    # Taken round the recordings, so that the workers side by side are at
    # different recordings' states: a file system whose copies clash has
    # one recording's states mounted one at a time.
    each = [
        [
            (rec, state)
            for state in states.draw_all(
                rec.trace, seed, caps[bool(rec.case.step)]
            )
        ]
        for rec in recordings
    ]
    todo = [
        pair
        for turn in itertools.zip_longest(*each)
        for pair in turn
        if pair is not None
    ]
    # A line at each tenth: under emulation this takes most of an hour.
    tenth = max(1, len(todo) // 10)

    def check_one(
        res: system.Resources, name: str, pair: tuple[Recording, states.State]
    ) -> Result:
        rec, state = pair
        slot = os.path.join(work, f"slot-{name}")
        os.makedirs(slot, exist_ok=True)
        durably = rec.case.save.name in durable
        outcome, digest = check(rec, state, slot, durably, res)
        return Result(rec, state, outcome, digest)

    def checked(count: int) -> None:
        if count % tenth == 0 and count < len(todo):
            print(f"--- {count:,} of {len(todo):,} states checked", flush=True)

    return side_by_side(
        todo, check_one, jobs_at_once, "checker", stop, checked
    )


def record_all(
    cases: list[Case],
    python: str,
    stepper: str,
    keep: str,
    commit_wait: float | None,
    jobs_at_once: int,
    stop: threading.Event,
) -> list[Recording]:
    # Recording is mostly waiting: more side by side than there are CPUs.
    return side_by_side(
        cases,
        lambda res, name, case: record(
            case, python, stepper, keep, commit_wait, res
        ),
        jobs_at_once,
        "recorder",
        stop,
    )


def step_cases(
    recordings: list[Recording], saves: set[str] | None = None
) -> list[Case]:
    """For the first recording of each save (not a mutant; of those named
    in saves, if given) from each start on each file system, the
    recordings that commit after each of its steps in turn, one a
    step."""
    return [
        dataclasses.replace(rec.case, step=n)
        for rec in recordings
        if rec.case.recording == 0 and not rec.case.save.mutant
        if saves is None or rec.case.save.name in saves
        for n in range(1, len(rec.steps) + 1)
    ]


def build_stepper(work: str) -> str:
    """stepper.c built as a library to preload, in work."""
    out = os.path.join(work, "stepper.so")
    system.run(
        ["cc", "-shared", "-fPIC", "-O2", "-Wall", "-o", out, STEPPER, "-ldl"]
    )
    return out


def tally(results: list[Result], durable: set[str]) -> dict[Key, Tally]:
    """By file system, save, start and commits; a state that breaks the
    invariant of a durable save is a failure."""
    out: dict[Key, Tally] = {}
    for r in results:
        case = r.recording.case
        t = out.setdefault(case.key, Tally())
        t.states += 1
        t.kinds[r.outcome.kind] += 1
        if r.outcome.kind == "lost":
            t.lost[r.outcome.detail] = t.lost.get(r.outcome.detail, 0) + 1
        if r.outcome.problems and case.save.name in durable:
            t.failed.append(r)
    return out
