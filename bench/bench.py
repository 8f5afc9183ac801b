"""Benchmark fsclobber.replace() against os.replace(), os.rename() and the
floor: a small C program doing the same renames with rename(2) directly.

    python bench/bench.py            # the whole benchmark, a markdown report
    python bench/bench.py --quick    # fewer rounds, for a smoke test
    python bench/bench.py --counts   # instruction and allocation counts only

Wall-clock: every case is measured in rounds, and within a round every
contender runs once, in an order that rotates from round to round, so that
drift in the machine's speed hits all of them alike.  A measurement is a
ping-pong a -> b -> a of two names with the standard library's timeit.  The
table gives the median over rounds of each contender's time per call, and
the median over rounds of its ratio to os.replace and to the floor, each
ratio taken within one round.

Instructions: with valgrind present, callgrind counts the user-space
instructions of two runs of the same loop, of N and of 2N calls; the
difference divided by N is one call's cost, with start-up cancelled out.
With --abi3 DIR, the same count is made for the stable-ABI build of the
module found in DIR (for instance one installed there with
pip install --target DIR fsclobber-...-abi3-...whl).

Allocations: a counting hook on the interpreter's allocators (alloccount.c,
compiled here) counts the allocations of many successful calls.
"""

import argparse
import itertools
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import timeit

import fsclobber

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class Sub(str):
    pass


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (
        f"{platform.node()}: {model}, {os.cpu_count()} CPUs, "
        f"Linux {platform.release()}, CPython {platform.python_version()}"
    )


def fs_type(path):
    """The file system type of the mount holding path."""
    path = os.path.realpath(path)
    best, kind = "", "?"
    with open("/proc/mounts") as f:
        for line in f:
            _, point, fstype = line.split()[:3]
            if path.startswith(point.rstrip("/") + "/") or path == point:
                if len(point) > len(best):
                    best, kind = point, fstype
    return kind


def build(tmp):
    """Compile the floor program and the allocation counter."""
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        sys.exit("bench: a C compiler is needed for the floor program")
    floor = os.path.join(tmp, "floor")
    subprocess.run(
        [cc, "-O2", "-pthread", "-o", floor, os.path.join(HERE, "floor.c")],
        check=True,
    )
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    counter = os.path.join(tmp, "alloccount" + suffix)
    subprocess.run(
        [
            cc,
            "-O2",
            "-shared",
            "-fPIC",
            "-I" + sysconfig.get_paths()["include"],
            "-o",
            counter,
            os.path.join(HERE, "alloccount.c"),
        ],
        check=True,
    )
    sys.path.insert(0, tmp)
    return floor


def make_dirs(base, threads, missing=False):
    """DIR/T/a for each thread T; returns DIR."""
    path = tempfile.mkdtemp(prefix="fsclobber-bench-", dir=base)
    for t in range(threads):
        os.mkdir(os.path.join(path, str(t)))
        if not missing:
            open(os.path.join(path, str(t), "a"), "w").close()
    return path


def python_ns(func, a, b, calls, missing):
    """Nanoseconds per call of func for a ping-pong of `calls` calls."""
    if missing:
        stmt = (
            "try:\n f(a, b)\nexcept OSError: pass\n"
            "try:\n f(a, b)\nexcept OSError: pass"
        )
    else:
        stmt = "f(a, b); f(b, a)"
    timer = timeit.Timer(stmt, globals={"f": func, "a": a, "b": b})
    return timer.timeit(calls // 2) * 1e9 / calls


# No rename(2) takes less than this, on any machine: a floor below it means
# the floor program timed less than all of its calls.
LEAST_PLAUSIBLE_NS = 100


def floor_ns(floor, path, calls, threads, missing):
    out = subprocess.run(
        [
            floor,
            path,
            str(calls),
            str(threads),
            "missing" if missing else "ok",
        ],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    ns = int(out) / calls
    if ns * threads < LEAST_PLAUSIBLE_NS:
        raise SystemExit(
            f"bench: the floor program gave {ns:.0f} ns per call with "
            f"{threads} thread(s), which no rename takes: its timing is wrong"
        )
    return ns


# Cases: (name, where, how arguments are made, missing source?)
CASES = [
    ("success, str, tmpfs", "tmpfs", str, False),
    ("success, str, disk", "disk", str, False),
    ("success, bytes, tmpfs", "tmpfs", os.fsencode, False),
    ("success, str subclass, tmpfs", "tmpfs", Sub, False),
    ("missing source, str, tmpfs", "tmpfs", str, True),
]
CONTENDERS = [
    ("fsclobber.replace", fsclobber.replace),
    ("os.replace", os.replace),
    ("os.rename", os.rename),
]


def wall_clock(floor, bases, rounds, calls):
    results = {}
    dirs = {}
    for name, where, make, missing in CASES:
        path = make_dirs(bases[where], 1, missing)
        dirs[name] = path
        first = "missing" if missing else "a"
        a = make(os.path.join(path, "0", first))
        b = make(os.path.join(path, "0", "b"))
        results[name] = {c: [] for c, _ in CONTENDERS + [("floor", None)]}
        runners = [
            (c, lambda f=f, a=a, b=b, m=missing: python_ns(f, a, b, calls, m))
            for c, f in CONTENDERS
        ]
        runners.append(
            (
                "floor",
                lambda p=path, m=missing: floor_ns(floor, p, calls, 1, m),
            )
        )
        for _, run in runners:  # warm up caches and the page cache
            run()
        for r in range(rounds):
            for contender, run in runners[r % 4 :] + runners[: r % 4]:
                results[name][contender].append(run())
        shutil.rmtree(path)
    return results


def thread_rates(floor, base, rounds, calls, seed, counts=(1, 2, 4, 8)):
    """Aggregate renames per second with several threads renaming at once,
    each thread `calls` times in its own directory.  Every round runs each
    contender once, in an order shuffled afresh for the round; returns, per
    thread count, each contender's list of per-round rates."""
    rates = {}
    shuffle = random.Random(seed).shuffle

    def python_rate(func, path, threads):
        gate = threading.Barrier(threads + 1)

        def work(t):
            a = os.path.join(path, str(t), "a")
            b = os.path.join(path, str(t), "b")
            gate.wait()
            for _ in itertools.repeat(None, calls // 2):
                func(a, b)
                func(b, a)

        workers = [
            threading.Thread(target=work, args=(t,)) for t in range(threads)
        ]
        for w in workers:
            w.start()
        gate.wait()
        start = time.perf_counter()
        for w in workers:
            w.join()
        return threads * calls / (time.perf_counter() - start)

    for threads in counts:
        path = make_dirs(base, threads)
        runners = [
            (c, lambda f=f, p=path, t=threads: python_rate(f, p, t))
            for c, f in CONTENDERS[:2]
        ]

        def floor_rate(p=path, t=threads):
            ns = floor_ns(floor, p, calls, t, False) * calls
            return t * calls * 1e9 / ns

        runners.append(("floor", floor_rate))
        samples = {c: [] for c, _ in runners}
        for _, run in runners:  # warm up
            run()
        for _ in range(rounds):
            shuffle(runners)
            for contender, run in runners:
                samples[contender].append(run())
        rates[threads] = samples
        shutil.rmtree(path)
    return rates


# The loop runs in a function, so that the names it uses are locals and
# what it adds to each call is as little as the interpreter allows.
LOOP = """
import itertools, os, sys
import fsclobber

def loop(func, a, b, n):
    for _ in itertools.repeat(None, n // 2):
        func(a, b)
        func(b, a)

func = {"fsclobber.replace": fsclobber.replace, "os.replace": os.replace}[
    sys.argv[1]]
make = {"str": str, "bytes": os.fsencode}[sys.argv[2]]
loop(func, make(sys.argv[3]), make(sys.argv[4]), int(sys.argv[5]))
"""

# The kinds of name counted: exact str, and exact bytes, each ASCII.
NAME_KINDS = {"str": str, "bytes": os.fsencode}


ABI3 = "fsclobber.replace (abi3 build)"

# Prints where the module was loaded from, so that a count is never made
# of another build than the one named.
WHICH = "import fsclobber, os; print(os.path.basename(fsclobber.__file__))"


def instructions(base, calls, abi3_dir=None):
    """User-space instructions per successful call (callgrind), or None."""
    if shutil.which("valgrind") is None:
        return None
    path = make_dirs(base, 1)
    a, b = os.path.join(path, "0", "a"), os.path.join(path, "0", "b")
    out = {}
    runs = [
        (contender, kind, contender, None)
        for kind in NAME_KINDS
        for contender, _ in CONTENDERS[:2]
    ]
    if abi3_dir:
        runs += [
            (ABI3, kind, "fsclobber.replace", abi3_dir) for kind in NAME_KINDS
        ]
    try:
        for label, kind, contender, directory in runs:
            env = dict(os.environ, PYTHONHASHSEED="0")
            if directory:
                env["PYTHONPATH"] = directory
                loaded = subprocess.run(
                    [sys.executable, "-c", WHICH],
                    env=env,
                    check=True,
                    capture_output=True,
                    text=True,
                ).stdout.strip()
                if loaded != "fsclobber.abi3.so":
                    raise SystemExit(f"{directory} gives {loaded}, not abi3")
            totals = []
            for n in (calls, 2 * calls):
                log = os.path.join(path, "callgrind.out")
                subprocess.run(
                    [
                        "valgrind",
                        "--tool=callgrind",
                        "--callgrind-out-file=" + log,
                        sys.executable,
                        "-c",
                        LOOP,
                        contender,
                        kind,
                        a,
                        b,
                        str(n),
                    ],
                    check=True,
                    capture_output=True,
                    env=env,
                )
                with open(log) as f:
                    for line in f:
                        if line.startswith(("summary:", "totals:")):
                            totals.append(int(line.split()[1]))
                            break
                os.unlink(log)
            out[label, kind] = (totals[1] - totals[0]) / calls
    finally:
        shutil.rmtree(path)
    return out


def allocations(base, calls):
    """Interpreter allocations per successful call with exact ASCII names
    of each kind."""
    import alloccount

    path = make_dirs(base, 1)
    out = {}
    try:
        for (contender, func), (kind, make) in itertools.product(
            CONTENDERS[:2], NAME_KINDS.items()
        ):
            # Names of their own, not shared with anything else.
            a = make("".join(list(os.path.join(path, "0", "a"))))
            b = make("".join(list(os.path.join(path, "0", "b"))))
            func(a, b)
            func(b, a)
            loop = itertools.repeat(None, calls // 2)
            alloccount.start()
            for _ in loop:
                func(a, b)
                func(b, a)
            out[contender, kind] = alloccount.stop() / calls
    finally:
        shutil.rmtree(path)
    return out


def quartiles(samples):
    """First quartile, median and third quartile of samples."""
    if len(samples) < 2:
        return samples[0], samples[0], samples[0]
    q1, median, q3 = statistics.quantiles(samples, n=4, method="inclusive")
    return q1, median, q3


def report(results, rates, instr, allocs, args, bases):
    print("## fsclobber benchmark\n")
    print(f"Machine: {machine()}.")
    print(
        f"tmpfs: {bases['tmpfs']} ({fs_type(bases['tmpfs'])}); "
        f"disk: {bases['disk']} ({fs_type(bases['disk'])})."
    )
    print(
        f"{args.rounds} rounds of {args.calls} calls per contender and "
        f"case, interleaved, all on one CPU; threads on all "
        f"{len(os.sched_getaffinity(0))} CPUs.\n"
    )
    print("| case | contender | ns/call | / os.replace | / floor |")
    print("|---|---|--:|--:|--:|")
    for name, by in results.items():
        for contender, samples in by.items():
            paired = [
                statistics.median(x / y for x, y in zip(samples, by[other]))
                for other in ("os.replace", "floor")
            ]
            print(
                f"| {name} | {contender} | {statistics.median(samples):.0f}"
                f" | {paired[0]:.3f} | {paired[1]:.3f} |"
            )
    print(
        f"\nThreads: {args.thread_rounds} rounds of {args.thread_calls} "
        f"calls per thread, the contenders' order shuffled every round "
        f"(seed {args.seed}).  Medians over rounds, with the interquartile "
        f"range (IQR); the ratio to os.replace is taken within each round.\n"
    )
    print(
        "| threads | contender | renames/s | IQR | scaling vs 1 thread "
        "| / os.replace | IQR |"
    )
    print("|--:|---|--:|--:|--:|--:|--:|")
    for threads, by in rates.items():
        for contender, samples in by.items():
            q1, median, q3 = quartiles(samples)
            one = statistics.median(rates[min(rates)][contender])
            paired = [x / y for x, y in zip(samples, by["os.replace"])]
            r1, ratio, r3 = quartiles(paired)
            print(
                f"| {threads} | {contender} | {median:,.0f} "
                f"| {q1:,.0f}–{q3:,.0f} | {median / one:.2f} "
                f"| {ratio:.2f} | {r1:.2f}–{r3:.2f} |"
            )
    report_counts(instr, allocs)


def report_counts(instr, allocs):
    print(
        "\n| per successful call (tmpfs, ASCII names) | fsclobber.replace "
        "| os.replace | ratio |"
    )
    print("|---|--:|--:|--:|")
    for kind in NAME_KINDS:
        if not instr:
            print(
                f"| user-space instructions, {kind} (callgrind) "
                f"| valgrind not found | | |"
            )
            continue
        o = instr["os.replace", kind]
        for label in ("fsclobber.replace", ABI3):
            if (label, kind) not in instr:
                continue
            f = instr[label, kind]
            build = ", abi3 build" if label == ABI3 else ""
            print(
                f"| user-space instructions, {kind}{build} (callgrind) "
                f"| {f:.0f} | {o:.0f} | {f / o:.3f} |"
            )
    for kind in NAME_KINDS:
        f, o = allocs["fsclobber.replace", kind], allocs["os.replace", kind]
        print(f"| interpreter allocations, {kind} | {f:g} | {o:g} | |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=151)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--callgrind-calls", type=int, default=4000)
    parser.add_argument("--thread-rounds", type=int, default=31)
    parser.add_argument("--thread-calls", type=int, default=10000)
    parser.add_argument(
        "--seed", type=int, default=None, help="for the thread rounds' order"
    )
    parser.add_argument(
        "--quick", action="store_true", help="5 rounds of 1000 calls"
    )
    parser.add_argument(
        "--counts",
        action="store_true",
        help="only the instruction and allocation counts, which repeat",
    )
    parser.add_argument("--tmpfs", default="/dev/shm")
    parser.add_argument("--disk", default=os.path.join(ROOT, "build"))
    parser.add_argument(
        "--abi3",
        metavar="DIR",
        help="also count instructions for the abi3 build installed in DIR",
    )
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.calls, args.callgrind_calls = 5, 1000, 1000
        args.thread_rounds, args.thread_calls = 5, 1000
    if args.seed is None:
        args.seed = random.randrange(1 << 32)
    os.makedirs(args.disk, exist_ok=True)
    bases = {"tmpfs": args.tmpfs, "disk": args.disk}

    cpus = sorted(os.sched_getaffinity(0))
    if args.counts:
        with tempfile.TemporaryDirectory() as tmp:
            build(tmp)
            instr = instructions(
                bases["tmpfs"], args.callgrind_calls, args.abi3
            )
            allocs = allocations(bases["tmpfs"], args.calls)
        print(f"Machine: {machine()}.")
        report_counts(instr, allocs)
        return
    with tempfile.TemporaryDirectory() as tmp:
        floor = build(tmp)
        # One thread per case: every contender, the floor program included
        # (it inherits the setting), runs on the same CPU, so that none of
        # them gains or loses by where the scheduler puts it.
        os.sched_setaffinity(0, {cpus[0]})
        results = wall_clock(floor, bases, args.rounds, args.calls)
        os.sched_setaffinity(0, cpus)
        rates = thread_rates(
            floor,
            bases["tmpfs"],
            args.thread_rounds,
            args.thread_calls,
            args.seed,
        )
        instr = instructions(bases["tmpfs"], args.callgrind_calls, args.abi3)
        allocs = allocations(bases["tmpfs"], args.calls)
    report(results, rates, instr, allocs, args, bases)


if __name__ == "__main__":
    main()
