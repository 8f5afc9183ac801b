"""Soak fsclobber.replace(): a long run of mixed calls, then a check that
nothing grew.

    python tests/soak.py                 # 1,000,000 calls
    python tests/soak.py --calls 100000  # the short run CI makes

Each round makes ten calls: successful renames with str, bytes and str
subclass arguments, a missing source, unfit types, a NUL name and a wrong
argument count.  After a warm-up, and again at the end, it samples the
resident set size, the interpreter memory that tracemalloc traces and the
reference counts of every argument object, and fails if any of them grew.
"""

import argparse
import errno
import os
import sys
import tempfile
import tracemalloc

import fsclobber
from helpers import Sub, fresh

PAGE = os.sysconf("SC_PAGESIZE")
# Limits for "flat".  A leak of even one small object per call, over the
# calls between the two samples, is far above both.
TRACED_SLACK = 64 * 1024
RSS_SLACK = 4 * 1024 * 1024


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def make_calls(root):
    a, b = os.path.join(root, "a"), os.path.join(root, "b")
    c, d = os.path.join(root, "c"), os.path.join(root, "d")
    for path in (a, c):
        with open(path, "w") as f:
            f.write("payload")
    a, b, c, d = map(fresh, (a, b, c, d))
    missing = fresh(os.path.join(root, "missing"))
    nul = fresh(os.path.join(root, "a\0b"))
    e, f = Sub(os.path.join(root, "e")), Sub(os.path.join(root, "f"))
    with open(e, "w") as fh:
        fh.write("payload")
    ab, bb = os.fsencode(c), os.fsencode(d)
    # (arguments, the exception the call must raise, or None)
    return [
        ((a, b), None),
        ((b, a), None),
        ((ab, bb), None),
        ((bb, ab), None),
        ((e, f), None),
        ((f, e), None),
        ((missing, b), FileNotFoundError),
        ((a, 1), TypeError),
        ((nul, b), ValueError),
        ((a, b, c), TypeError),
    ]


def objects(calls):
    seen = {}
    for args, _ in calls:
        for obj in args:
            seen[id(obj)] = obj
    return list(seen.values())


def run(calls, rounds):
    for _ in range(rounds):
        for args, expected in calls:
            try:
                fsclobber.replace(*args)
            except OSError as exc:
                if expected is None or not isinstance(exc, expected):
                    raise
                assert exc.errno == errno.ENOENT
            except (TypeError, ValueError) as exc:
                if expected is None or not isinstance(exc, expected):
                    raise
            else:
                if expected is not None:
                    raise AssertionError(f"{args!r} did not raise")


def sample(args):
    return {
        "rss": rss(),
        "traced": tracemalloc.get_traced_memory()[0],
        "refcounts": [sys.getrefcount(obj) for obj in args],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as root:
        calls = make_calls(root)
        args = objects(calls)
        rounds = max(1, options.calls // len(calls))
        warmup = max(1, rounds // 10)

        tracemalloc.start()
        run(calls, warmup)
        before = sample(args)
        run(calls, rounds - warmup)
        after = sample(args)
        tracemalloc.stop()

    total = rounds * len(calls)
    measured = (rounds - warmup) * len(calls)
    print(f"{total} calls ({measured} between the two samples)")
    print(f"{'':22}{'after warm-up':>16}{'at the end':>16}{'growth':>12}")
    failures = []
    for key, unit, slack in (
        ("rss", "bytes", RSS_SLACK),
        ("traced", "bytes", TRACED_SLACK),
    ):
        grown = after[key] - before[key]
        print(
            f"{key + ' (' + unit + ')':22}{before[key]:>16}"
            f"{after[key]:>16}{grown:>12}"
        )
        if grown > slack:
            failures.append(f"{key} grew by {grown} bytes")
    grown = [y - x for x, y in zip(before["refcounts"], after["refcounts"])]
    print(
        f"{'refcounts (%d objects)' % len(args):22}{'':>32}"
        f"{sum(map(abs, grown)):>12}"
    )
    if any(grown):
        failures.append(f"reference counts changed: {grown}")
    if failures:
        print("NOT FLAT: " + "; ".join(failures))
        return 1
    print("flat")
    return 0


if __name__ == "__main__":
    sys.exit(main())
