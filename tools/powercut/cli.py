"""tools/power-cut: the harness's command.

    tools/power-cut [--kernel SUITE] [--wheel WHEEL] [--fs NAME,...]
                    [--saves NAME,...] [--save FILE:FUNCTION]...
                    [--recordings N] [--states N] [--step-states N]
                    [--step-saves NAME,...]
                    [--seed TEXT] [--commit-wait SECONDS] [--jobs N]
                    [--keep DIR] [--check-alone] [--readme] [PYTHON]
    tools/power-cut rebuild DIR BARRIER CHOICE IMAGE

The first records each save (workloads.py: the recipe, the saves with
fewer syncs, the directory replace, the in-place rewrite and the recipe's
two mutants), from each start (a committed file system, and a live one),
on each file system (ext4, ext4 noauto_da_alloc, XFS, btrfs), N times,
and once more for each step of the save with the file system committed
right after that step (stepper.c), and checks about --states crash states
of each recording (--step-states of each with a forced commit), with
PYTHON (by default python3) running the saves: in a fresh environment
holding WHEEL, with the fsclobber it has, or, where it has none, in a
fresh environment with fsclobber built from this tree.  With --save, it
runs the caller's save function instead, called as function(path, data)
and judged as a durable save.  It prints the table of outcomes and each
state that breaks a durable save's promise, with the step its commit came
after, its seed, barrier and choice and the rule it broke, and exits
non-zero if a durable save broke it, or if the harness did not catch what
it must (the save without fsync losing data on each file system without a
safeguard, each mutant breaking the recipe's promise somewhere, the
in-place rewrite breaking it on every file system).  The recordings are
kept in DIR (default build/power-cut).  With --readme it also fails where
the run disagrees with the table of docs/power-cuts.md
(tools/powercut/readme.py says how).

With --kernel SUITE (bullseye, bookworm or trixie), all of it runs in a
guest booted with that Debian suite's own kernel (matrix/guest.py), on
bookworm's userspace, with the saves' interpreter made here and shared in;
the report names the kernel and the acceleration used, --readme checks the
table of that kernel, and the recordings stay in the guest.  --kernel host
is this machine's kernel, as without it.

rebuild makes a state's image again from a kept recording, byte for byte:
DIR is the recording's directory, BARRIER and CHOICE as printed.

It runs in a private mount namespace of its own, and undoes every mount,
loop device and process it made, on success, failure or interrupt.  Where
it cannot run (not root, no /dev/fuse, no loop devices, a file system's
tools missing), it says why and skips, with success.
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import sys
import tempfile
import threading

from matrix import files, guest, jobs, machine, sdist, table

from . import harness, readme, states, system, trace, workloads

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(TOOLS)
# Set inside a guest: the suite whose kernel it booted.
GUEST = "FSCLOBBER_GUEST_KERNEL"
# How long a run in a guest may take: a whole run under software
# emulation takes about an hour at the default counts.
GUEST_TIMEOUT = 8 * 3600
# What an interpreter that has the module runs without error.
IMPORTS = ["-c", "import fsclobber, fsclobber_save"]
# Broken states printed per file system and save; the count of the rest
# follows them.
SHOWN = 20


def parse(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="tools/power-cut")
    p.add_argument(
        "--kernel",
        choices=[*guest.KERNELS, "host"],
        default="host",
        help="run in a guest booted with this Debian suite's kernel "
        "(default: %(default)s, this machine's own, no guest)",
    )
    p.add_argument("--wheel", help="run the saves with this wheel")
    p.add_argument(
        "--fs",
        default=",".join(f.name for f in system.FILE_SYSTEMS),
        help="the file systems, comma-separated (default: %(default)s)",
    )
    p.add_argument(
        "--saves",
        default=",".join(workloads.SAVES),
        help="the saves, comma-separated (default: %(default)s)",
    )
    p.add_argument(
        "--save",
        action="append",
        default=[],
        metavar="FILE:FUNCTION",
        help="run this save function of yours instead, called as "
        "function(path, data) and judged as a durable save (its content: "
        "the whole old or the whole new, and the new once it returned); "
        "may be given more than once",
    )
    p.add_argument(
        "--recordings",
        type=int,
        default=2,
        help="recordings of each save on each file system (default: "
        "%(default)s)",
    )
    p.add_argument(
        "--states",
        type=int,
        default=160,
        help="about how many crash states to check per recording "
        "(default: %(default)s)",
    )
    p.add_argument(
        "--step-states",
        type=int,
        default=40,
        help="about how many crash states to check per recording with a "
        "commit forced after one step of the save: there is one such "
        "recording for each step (default: %(default)s)",
    )
    p.add_argument(
        "--step-saves",
        default=None,
        metavar="NAME,...",
        help="record with a commit after each step only these saves "
        "(default: every save but the mutants)",
    )
    p.add_argument(
        "--seed",
        default="fsclobber",
        help="the seed of the sampled subsets (default: %(default)s)",
    )
    p.add_argument(
        "--commit-wait",
        type=float,
        default=None,
        help="seconds a save waits before the second unrelated sync "
        "(default: a second past the file system's periodic commit: 6 on "
        "ext4, 31 on XFS and btrfs)",
    )
    # A check waits on the kernel part of its time (a mount's end, a loop
    # device's release): twice as many as there are CPUs keep them busy.
    p.add_argument(
        "--jobs",
        type=int,
        default=None,
        help="states checked at once (default: twice the CPUs, here "
        f"{2 * jobs.cpus()})",
    )
    p.add_argument(
        "--keep",
        default=os.path.join(ROOT, "build", "power-cut"),
        help="where the recordings are kept (default: build/power-cut)",
    )
    p.add_argument(
        "--durable",
        default="",
        help="judge these saves too as durable ones: the harness's own "
        "mutant, which must then report them broken where they lose data",
    )
    p.add_argument(
        "--check-alone",
        action="store_true",
        help="check every state again, one at a time, and fail where a "
        "verdict differs from the one checked side by side",
    )
    p.add_argument(
        "--readme",
        action="store_true",
        help="check the run against the table of docs/power-cuts.md",
    )
    p.add_argument(
        "python",
        nargs="?",
        default="python3",
        help="the interpreter that runs the saves (default: python3; "
        "without fsclobber, it is built from this tree)",
    )
    return p.parse_args(argv)


def main(argv: list[str]) -> int:
    if argv[:1] == ["rebuild"]:
        return rebuild(argv[1:])
    args = parse(argv)
    if args.kernel != "host" and os.environ.get(GUEST) != args.kernel:
        return in_guest(args)
    why = system.why_not_here()
    if why:
        print(f"--- power-cut harness skipped: {why}")
        return 0
    # An interrupt or a termination, even where the caller ignores them
    # (a background job), stops the run and undoes what it made.
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.default_int_handler)
    # Its mounts are seen by nothing else, and go with it.
    system.private_mounts()
    return run(args)


def listed(names: str) -> list[str]:
    """The names of a comma-separated option, blanks left out."""
    return [n.strip() for n in names.split(",") if n.strip()]


def jobs_at_once(args: argparse.Namespace) -> int:
    """States checked at once: --jobs, or twice this machine's CPUs (in a
    guest, the guest's)."""
    return int(args.jobs) if args.jobs is not None else 2 * jobs.cpus()


def chosen_file_systems(
    names: str,
) -> tuple[list[system.FileSystem], list[str]]:
    wanted = listed(names)
    known = {f.name: f for f in system.FILE_SYSTEMS}
    unknown = [n for n in wanted if n not in known]
    if unknown:
        raise SystemExit(
            f"tools/power-cut: no file system {unknown}; the names are "
            + ", ".join(known)
        )
    usable, skipped = [], []
    for name in wanted:
        fs = known[name]
        missing = system.missing_programs(fs)
        if missing:
            skipped.append(f"{name} (no {', '.join(missing)})")
        elif not system.supported(fs.fstype):
            skipped.append(f"{name} (not in this kernel)")
        else:
            usable.append(fs)
    return usable, skipped


def interpreter(args: argparse.Namespace, work: str) -> str:
    """The interpreter that runs the saves: a fresh environment with the
    wheel; the one named, where it has fsclobber; or else a fresh
    environment of it with the wheel built from this tree's sdist, as
    every wheel is built."""
    # As the caller finds it (the tools' environment is first on PATH).
    caller = os.environ.get("FSCLOBBER_CALLER_PATH")
    python: str = shutil.which(args.python, path=caller) or args.python
    if not args.wheel and (
        system.run([python, *IMPORTS], check=False).returncode == 0
    ):
        return python
    log = jobs.Log("power-cut", direct=True)
    interp = machine.host_python(table.load(), python)
    wheel = args.wheel
    if not wheel:
        print(
            f"{python} has no fsclobber: building its wheel from {ROOT}, "
            "with the pinned build requirements",
            flush=True,
        )
        made = sdist.make(os.path.join(work, "sdist"), log)
        wheel = interp.build(made, os.path.join(work, "wheel"), log)
    venv = os.path.join(work, "venv")
    interp.create(venv, log)
    interp.install(venv, ["--no-deps", wheel], log)
    inside = os.path.join(venv, "bin", "python")
    system.run([inside, *IMPORTS])
    return inside


def chosen_saves(args: argparse.Namespace) -> list[workloads.Save]:
    """The saves named (--saves), or the caller's own (--save)."""
    if args.save:
        names = []
        for given in args.save:
            path, _, function = given.rpartition(":")
            if not path or not function or not os.path.isfile(path):
                raise SystemExit(
                    f"tools/power-cut: --save {given}: not FILE:FUNCTION "
                    "with FILE a file"
                )
            names.append(f"{os.path.realpath(path)}:{function}")
    else:
        names = listed(args.saves)
    unknown = [s for s in names if s not in workloads.SAVES and not args.save]
    if unknown:
        raise SystemExit(
            f"tools/power-cut: no save {unknown}; the names are "
            + ", ".join(workloads.SAVES)
        )
    return [workloads.save_named(name) for name in names]


def in_guest(args: argparse.Namespace) -> int:
    """The run again, in a guest booted with the kernel named: the saves'
    interpreter is made here (where the package index is), and it, the
    tree, the tools' environment and the interpreters they run on are
    shared in at their paths (the guest's userspace has this machine's C
    library); its exit status."""
    why = guest.cannot() or system.why_not_here()
    if why:
        print(f"--- power-cut harness skipped: {why}")
        return 0
    log = jobs.Log("power-cut", direct=True)
    work = guest.job_directory("power-cut-")
    try:
        python = interpreter(args, work)
        # The tools' environment with its stamp beside it.
        shared = {ROOT, os.path.dirname(sys.prefix), sys.base_prefix, work}
        shared |= set(prefixes(python))
        shared |= {os.path.dirname(s.rpartition(":")[0]) for s in args.save}
        argv = [sys.executable, os.path.join(TOOLS, "power-cut")]
        argv += inner_arguments(args) + [python]
        env = {
            "PATH": os.path.join(sys.prefix, "bin") + ":" + guest.GUEST_PATH,
            "HOME": "/root",
            "LANG": "C.UTF-8",
            "PYTHONDONTWRITEBYTECODE": "1",
            "FSCLOBBER_CACHE": files.cache_dir(),
            GUEST: args.kernel,
        }
        return guest.boot(
            log,
            kernel=args.kernel,
            userspace=guest.HARNESS_USERSPACE,
            argv=argv,
            env=env,
            shares=[
                guest.Share(d)
                for d in sorted(shared)
                if not d.startswith("/usr")
            ],
            scratch=True,
            timeout=GUEST_TIMEOUT,
        )
    finally:
        files.remove_tree(work)


def prefixes(python: str) -> list[str]:
    """The directories an interpreter runs from: its environment's, and
    the installation's it was made from."""
    said = system.run(
        [python, "-c", "import sys; print(sys.prefix, sys.base_prefix)"]
    ).stdout
    return [os.path.realpath(line) for line in said.split()]


def inner_arguments(args: argparse.Namespace) -> list[str]:
    """The options of the run inside a guest: every choice as given (each
    option named after its value), the recordings kept on its scratch disk,
    the caller's save files by their whole paths, and no wheel: the saves'
    interpreter, made here, has it already."""
    given = dict(
        vars(args),
        keep="/scratch/power-cut",
        # Given after the options by the caller, as the guest names it.
        python=None,
        wheel=None,
        save=[
            f"{os.path.realpath(path)}:{function}"
            for path, _, function in (s.rpartition(":") for s in args.save)
        ],
    )
    out = []
    for name, value in given.items():
        # (None and False by identity: a 0 is a choice, not an absent one.)
        if value is None or value is False:
            continue
        option = "--" + name.replace("_", "-")
        if value is True:
            out.append(option)
        else:
            for item in value if isinstance(value, list) else [value]:
                out += [option, str(item)]
    return out


def run(args: argparse.Namespace) -> int:
    keep = os.path.realpath(args.keep)
    # Two runs over one directory would remove each other's recordings.
    with files.locked(keep + ".lock", wait=False) as ours:
        if not ours:
            print(
                f"--- another power-cut run is using {keep}: let it finish, "
                "or give this one a --keep of its own"
            )
            return 1
        return run_in(args, keep)


def run_in(args: argparse.Namespace, keep: str) -> int:
    usable, skipped = chosen_file_systems(args.fs)
    saves = chosen_saves(args)
    for line in skipped:
        print(f"--- skipping {line}")
    if not usable:
        print("--- power-cut harness skipped: no file system can be used")
        return 0
    if os.path.exists(keep):
        shutil.rmtree(keep)
    os.makedirs(keep)
    stop = threading.Event()
    res = system.Resources()
    work = tempfile.mkdtemp(prefix="fsclobber-power-cut-")
    try:
        # The states' images live in memory, in a tmpfs of our own.
        res.mount("tmpfs", work, "tmpfs", "size=50%")
        print(f"--- on Linux {os.uname().release}: {machine_speed()}")
        for fs in usable:
            if not system.copies_side_by_side(fs, work):
                system.CLASHING.add(fs.name)
                print(
                    f"--- {fs.name}: this kernel does not mount two copies "
                    "of one file system at once, so the states of each "
                    "recording are mounted one at a time"
                )
        python = interpreter(args, work)
        stepper = harness.build_stepper(work)
        cases = [
            harness.Case(fs, save, start, r)
            for fs in usable
            for save in saves
            for start in save.starts
            for r in range(1 if save.mutant else args.recordings)
        ]
        print(
            f"--- recording {len(cases)} saves "
            f"({', '.join(s.name for s in saves)}, from each of their "
            f"starts, on {', '.join(f.name for f in usable)}, "
            f"{args.recordings} each, the mutants once)"
        )
        recordings = harness.record_all(
            cases, python, stepper, keep, args.commit_wait, len(cases), stop
        )
        stepped = harness.step_cases(recordings, step_saves(args))
        print(
            f"--- recording {len(stepped)} more, each with a commit after "
            "one step of its save (each step of each save but the mutants, "
            "from each start, on each file system)"
        )
        recordings += harness.record_all(
            stepped,
            python,
            stepper,
            keep,
            args.commit_wait,
            min(len(stepped), jobs_at_once(args)),
            stop,
        )
        print(
            f"--- checking about {args.states} states of each recording, "
            f"{args.step_states} of each with a forced commit"
        )
        results = harness.replay(
            recordings,
            args.seed,
            (args.states, args.step_states),
            work,
            jobs_at_once(args),
            durable(args, saves),
            stop,
        )
        if args.check_alone:
            differ = check_alone(results, recordings, args, saves, work, stop)
            if differ:
                return 1
    except (harness.Stopped, KeyboardInterrupt):
        stop.set()
        print("--- interrupted")
        return 130
    finally:
        failed = res.close()
        shutil.rmtree(work, ignore_errors=True)
        if failed:
            print("--- could not undo: " + "; ".join(failed))
    return report(
        harness.tally(results, durable(args, saves)), saves, usable, args
    )


def machine_speed() -> str:
    slower = system.slowness()
    if slower <= 1:
        return "the harness's time limits as they are"
    return f"the harness's time limits {slower:.1f} times as long"


def check_alone(
    results: list[harness.Result],
    recordings: list[harness.Recording],
    args: argparse.Namespace,
    saves: list[workloads.Save],
    work: str,
    stop: threading.Event,
) -> list[str]:
    """Every state checked again, one at a time with nothing else
    mounted; the states whose verdict differs from the run's, printed."""
    again = harness.replay(
        recordings,
        args.seed,
        (args.states, args.step_states),
        work,
        1,
        durable(args, saves),
        stop,
    )

    def verdicts(found: list[harness.Result]) -> dict[tuple[str, str], str]:
        return {
            (r.recording.directory, f"{r.state.barrier} {r.state.choice()}"): (
                f"{r.outcome.kind}: {r.outcome.detail} "
                + "; ".join(r.outcome.problems)
            )
            for r in found
        }

    side, alone = verdicts(results), verdicts(again)
    differ = [
        f"{os.path.basename(d)} {state}: {side.get((d, state))!r} side by "
        f"side, {alone.get((d, state))!r} alone"
        for d, state in sorted(side.keys() | alone.keys())
        if side.get((d, state)) != alone.get((d, state))
    ]
    for line in differ:
        print(f"DIFFERS: {line}")
    print(
        f"--- checked again one at a time: {len(alone)} states, "
        + (
            f"{len(differ)} with another verdict"
            if differ
            else "each with the same verdict as side by side"
        )
    )
    return differ


def step_saves(args: argparse.Namespace) -> set[str] | None:
    if args.step_saves is None:
        return None
    return set(listed(args.step_saves))


def durable(args: argparse.Namespace, saves: list[workloads.Save]) -> set[str]:
    """The saves judged as durable: those that promise it, and those
    named by --durable."""
    named = set(listed(args.durable))
    return {s.name for s in saves if s.durable} | named


def report(
    tallies: dict[harness.Key, harness.Tally],
    saves: list[workloads.Save],
    usable: list[system.FileSystem],
    args: argparse.Namespace,
) -> int:
    judged = durable(args, saves)
    print()
    print(
        "| file system | save | start | commit | states | old | new | lost "
        "| broken | what was lost |"
    )
    print("|---|---|---|---|--:|--:|--:|--:|--:|---|")
    for fs in usable:
        for save in saves:
            for start in save.starts:
                for commit in harness.COMMITS:
                    key = (fs.name, save.name, start, commit)
                    if key not in tallies:
                        continue
                    t = tallies[key]
                    what = "; ".join(
                        f"{n} {detail}" for detail, n in sorted(t.lost.items())
                    )
                    broken = len(t.failed) if save.name in judged else "—"
                    print(
                        f"| {fs.name} | {save.name} | {start} | {commit} | "
                        f"{t.states} | {t.kinds['old']} | {t.kinds['new']} | "
                        f"{t.kinds['lost']} | {broken} | {what} |"
                    )
    print()
    status = 0
    caught = {s.name for s in saves if s.caught}
    for key, t in sorted(tallies.items()):
        if key[1] in caught or not t.failed:
            continue
        status = 1
        shown = t.failed[:SHOWN]
        for r in shown:
            case = r.recording.case
            print(
                f"BROKEN: {', '.join(key)}, recording {case.recording}: "
                f"{r.recording.where()}seed {args.seed!r}, barrier "
                f"{r.state.barrier}, choice {r.state.choice()}: "
                f"{'; '.join(r.outcome.problems)}\n"
                f"  image sha256 {r.digest}\n"
                f"  rebuild: tools/power-cut rebuild {r.recording.directory} "
                f"{r.state.barrier} {r.state.choice()} state.img"
            )
        if len(t.failed) > len(shown):
            print(
                f"  ... and {len(t.failed) - len(shown)} more broken states "
                f"of {', '.join(key)}"
            )
    for line in harness_problems(tallies, saves, usable):
        print(f"BROKEN HARNESS: {line}")
        status = 1
    for save in saves:
        if save.caught and caught_on(tallies, save.name):
            rules = sorted(
                {
                    p.partition(":")[0]
                    for t in tallies.values()
                    for r in t.failed
                    if r.recording.case.save.name == save.name
                    for p in r.outcome.problems
                }
            )
            steps = sorted(
                {
                    r.recording.where().rstrip(": ")
                    for t in tallies.values()
                    for r in t.failed
                    if r.recording.case.save.name == save.name
                    and r.recording.case.step
                }
            )
            print(
                f"{save.name} was caught, as it must be, on "
                f"{', '.join(caught_on(tallies, save.name))} "
                f"({'; '.join(rules)})"
                + (f", with {'; '.join(steps)}" if steps else "")
            )
    promised = [s.name for s in saves if s.name in judged and not s.caught]
    if status == 0 and promised:
        print(f"{', '.join(promised)}: nothing broken in any state")
    if args.readme:
        measured = {
            key: (t.states, t.kinds["lost"], len(t.failed))
            for key, t in tallies.items()
        }
        found = readme.check(measured, args.kernel)
        for line in found:
            print(f"docs/power-cuts.md: {line}")
        if found:
            status = 1
        else:
            print(
                f"the table {readme.heading(args.kernel)!r} of "
                "docs/power-cuts.md holds for this run"
            )
    return status


def caught_on(
    tallies: dict[harness.Key, harness.Tally], save: str
) -> list[str]:
    """The file systems on which a save broke its promise in some state."""
    return sorted(
        {
            fs
            for (fs, name, _, _), t in tallies.items()
            if name == save and t.failed
        }
    )


def harness_problems(
    tallies: dict[harness.Key, harness.Tally],
    saves: list[workloads.Save],
    usable: list[system.FileSystem],
) -> list[str]:
    """What the harness failed to catch: the save without a sync losing
    data on each file system without a safeguard, each mutant of the
    recipe breaking its promise on some file system, and the in-place
    rewrite breaking it on every one."""
    found = []
    names = {s.name for s in saves}
    if "no-fsync" in names:
        lost = {
            fs
            for (fs, name, _, _), t in tallies.items()
            if name == "no-fsync" and t.kinds["lost"]
        }
        for fs in usable:
            if fs.loses_unsynced and fs.name not in lost:
                found.append(
                    f"the save without fsync lost nothing on {fs.name}, "
                    "which has no safeguard for it"
                )
    for save in saves:
        on = caught_on(tallies, save.name)
        if save.caught == "somewhere" and not on:
            found.append(f"{save.name} broke its promise on no file system")
        if save.caught == "every":
            for fs in usable:
                if fs.name not in on:
                    found.append(
                        f"{save.name} broke its promise on {fs.name} in no "
                        "state"
                    )
    return found


def rebuild(argv: list[str]) -> int:
    if len(argv) != 4:
        print(
            "usage: tools/power-cut rebuild DIR BARRIER CHOICE IMAGE",
            file=sys.stderr,
        )
        return 2
    directory, barrier, choice, image = argv
    recorded = trace.load(os.path.join(directory, "trace.bin"))
    state = states.State.parse(int(barrier), choice)
    states.build(os.path.join(directory, "base.img"), recorded, state, image)
    print(
        f"{image}: barrier {state.barrier}, choice {state.choice()}, sha256 "
        f"{states.digest(image)}"
    )
    return 0
