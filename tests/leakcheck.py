"""Leak check for fsclobber.replace(), in rounds, as CPython's own -R does.

    python tests/leakcheck.py            # under UTF-8, ascii and Latin-1
    python tests/leakcheck.py --rounds 8 --calls 50

Every path of replace() runs in each round: a successful rename per kind of
argument, each argument error, each refusal the system gives, and, where
_testcapi is there, the MemoryError path at each allocation of the call.
After warm-up rounds, each round's change in the interpreter's total
reference count (debug builds only), in its allocated memory blocks and in
the open file descriptors is recorded.  A leak is a steady positive change:
every measured round grew.  Each encoding runs in a child interpreter
started in a locale that gives it; one whose locale is missing is skipped
with a line saying so.  Exits non-zero on a leak.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from helpers import LOCALES, Sneaky, locale_env


def scenarios(d):
    """(name, old, new, make files) for every path of replace(); the
    names are made afresh for every call by the callables."""
    raw = os.fsencode(d)
    a, b = os.path.join(d, "a"), os.path.join(d, "b")
    enc = sys.getfilesystemencoding()
    non_ascii = os.path.join(d, "caf\xe9")
    other_fs = None
    if (
        os.path.isdir("/dev/shm")
        and os.stat("/dev/shm").st_dev != os.stat(d).st_dev
    ):
        other_fs = tempfile.mkdtemp(dir="/dev/shm")

    def file_(path):
        with open(path, "wb") as f:
            f.write(b"x")

    def dir_(path, full=False):
        os.mkdir(path)
        if full:
            file_(os.path.join(path, "inside"))

    ok = [
        ("str", lambda: a, lambda: b),
        ("str subclass", lambda: Sneaky(a), lambda: Sneaky(b)),
        ("bytes", lambda: os.fsencode(a), lambda: os.fsencode(b)),
        ("bytearray", lambda: bytearray(os.fsencode(a)), lambda: b),
        ("memoryview", lambda: a, lambda: memoryview(os.fsencode(b))),
        ("surrogate escape", lambda: a, lambda: os.fsdecode(raw + b"/\xff")),
    ]
    if enc != "ascii":
        ok.append(("non-ASCII str", lambda: a, lambda: non_ascii))
        ok.append(
            ("non-ASCII bytes", lambda: a, lambda: os.fsencode(non_ascii))
        )
    else:  # not representable: the narrow path
        ok.append(("unencodable str", lambda: a, lambda: non_ascii))
    out = [(name, o, n, lambda: file_(a)) for name, o, n in ok]
    renames = len(out)

    unfit = [
        ("no arguments", ()),
        ("one argument", (a,)),
        ("three arguments", (a, b, b)),
        ("int", (1, b)),
        ("None", (a, None)),
        ("path object", (pathlib.Path(a), b)),
        (
            "undecodable bytes",
            (a, raw + b"/\xff\xfe" if enc == "utf-8" else 5),
        ),
        ("lone surrogate", ("\ud800", b)),
        ("NUL in str", (a + "\0", b)),
        ("NUL in bytes", (os.fsencode(a) + b"\0", b)),
        ("non-contiguous memoryview", (memoryview(b"a/b")[::2], b)),
    ]
    out += [(name, args, None, lambda: file_(a)) for name, args in unfit]

    refusals = [
        ("missing source", lambda: None),
        ("file onto directory", lambda: (file_(a), dir_(b))),
        ("directory onto file", lambda: (dir_(a), file_(b))),
        ("directory onto full directory", lambda: (dir_(a), dir_(b, True))),
    ]
    out += [(name, lambda: a, lambda: b, make) for name, make in refusals]
    if other_fs:
        out.append(
            (
                "another file system",
                lambda: a,
                lambda: os.path.join(other_fs, "b"),
                lambda: file_(a),
            )
        )
    return out, renames, other_fs


def clear(d):
    for name in os.listdir(d):
        path = os.path.join(os.fsencode(d), os.fsencode(name))
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def one_round(d, cases, renames, calls, nomemory):
    import fsclobber

    for _ in range(calls):
        for _name, old, new, make in cases:
            clear(d)
            make()
            if new is None:  # a tuple of arguments
                args = old
            else:
                args = (old(), new())
            try:
                fsclobber.replace(*args)
            except (OSError, TypeError, ValueError):
                pass
        if nomemory is not None:
            set_nomemory, remove_mem_hooks = nomemory
            for _name, old, new, make in cases[:renames]:
                for k in range(8):
                    clear(d)
                    make()
                    args = (old(), new())
                    set_nomemory(k, k + 1)
                    try:
                        fsclobber.replace(*args)
                    except (OSError, TypeError, ValueError, MemoryError):
                        pass
                    finally:
                        remove_mem_hooks()


def measure():
    refs = getattr(sys, "gettotalrefcount", lambda: 0)()
    return refs, sys.getallocatedblocks(), len(os.listdir("/proc/self/fd"))


WHAT = ["references", "memory blocks", "descriptors"]


def check(args):
    """The rounds, in this interpreter; returns the number of leaks."""
    try:
        from _testcapi import remove_mem_hooks, set_nomemory

        nomemory = set_nomemory, remove_mem_hooks
    except ImportError:
        nomemory = None
    d = tempfile.mkdtemp(prefix="fsclobber-leak-")
    cases, renames, other_fs = scenarios(d)
    # Made before the rounds, so that recording a round allocates nothing
    # that outlives it (small deltas are cached ints).
    deltas = [[0] * args.rounds for _ in WHAT]
    try:
        # Each round is measured against the one before, so that at every
        # measurement the same things of this function's own are alive.
        last = None
        for r in range(args.warmup + args.rounds):
            one_round(d, cases, renames, args.calls, nomemory)
            now = measure()
            if r >= args.warmup:
                for i in range(len(WHAT)):
                    deltas[i][r - args.warmup] = now[i] - last[i]
            last = now
            del now
    finally:
        shutil.rmtree(d)
        if other_fs:
            shutil.rmtree(other_fs)
    leaks = 0
    for what, changes in zip(WHAT, deltas):
        if what == "references" and not hasattr(sys, "gettotalrefcount"):
            continue
        steady = all(change >= 1 for change in changes)
        print(
            f"  {what}: per-round changes {changes}"
            + (" LEAK" if steady else "")
        )
        leaks += steady
    print(
        f"  {len(cases)} paths per round"
        + (
            f", and {renames} x 8 MemoryError paths"
            if nomemory
            else ", no _testcapi: no MemoryError paths"
        )
    )
    return leaks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--here", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.here:
        import fsclobber

        where = os.path.basename(fsclobber.__file__)
        version = sys.version.split()[0]
        print(f"{sys.getfilesystemencoding()}: ({where}, {version})")
        sys.exit(1 if check(args) else 0)
    failed = False
    for encoding, locale in LOCALES.items():
        env = locale_env(encoding)
        child = subprocess.run(
            [
                sys.executable,
                __file__,
                "--here",
                "--rounds",
                str(args.rounds),
                "--warmup",
                str(args.warmup),
                "--calls",
                str(args.calls),
            ],
            env=env,
            capture_output=True,
            text=True,
        )
        got = child.stdout.split(":", 1)[0]
        if got != encoding and child.returncode == 0:
            print(f"{encoding}: skipped, locale {locale} gives {got} here")
            continue
        print(child.stdout, end="")
        if child.returncode != 0:
            print(child.stderr, end="")
            failed = True
    print("leak check:", "LEAKS FOUND" if failed else "no leak")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
