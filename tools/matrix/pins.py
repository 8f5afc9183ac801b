"""tools/pins: the locks of tools/locks/, made again from the requirements
each names (requirements.LOCKS), by uv run from an environment of its own
lock.  Every lock is universal: it covers each Python its environment is
made for, CPython and PyPy, on every platform, with markers where they
need other versions, and the SHA-256 of every file of every version it
names.  --check makes nothing: it says which locks were made from other
requirements than the ones there now.

    tools/pins [--check]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

from . import files, jobs, machine, requirements, table

# uv pip compile: one lock for every marker environment, hashes of every
# file of each version, no comments naming the temporary input file, and
# only wheels' metadata (nothing is built to learn what a project needs).
COMPILE = [
    "pip",
    "compile",
    "--quiet",
    "--universal",
    "--generate-hashes",
    "--no-header",
    "--no-annotate",
    "--no-build",
]

HEADER = """\
# The pinned {name} environment: made by tools/pins from the requirements
# below; do not edit it by hand (CONTRIBUTING, "The pinned tools").
# resolver: {resolver}, uv pip compile --universal --python-version {python}
# inputs: sha256:{digest}
{inputs}
"""


def uv(log: jobs.Log) -> str:
    """uv, from an environment of its own lock on this interpreter."""
    interp = machine.host_python(table.load(), sys.executable)
    venv = interp.pinned("resolver", log)
    return os.path.join(interp.path(venv), "bin", "uv")


def make(lock: requirements.Lock, resolver: str, log: jobs.Log) -> None:
    inputs = requirements.inputs(lock)
    version = log.run([resolver, "--version"], capture=True).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="fsclobber-pins-") as work:
        given = os.path.join(work, f"{lock.name}.in")
        files.write_atomic(given, "\n".join(inputs) + "\n")
        made = log.run(
            [
                resolver,
                *COMPILE,
                "--python-version",
                lock.python,
                given,
            ],
            capture=True,
            env=dict(os.environ, UV_PYTHON_DOWNLOADS="never"),
        ).stdout
    header = HEADER.format(
        name=lock.name,
        resolver=version,
        python=lock.python,
        digest=requirements.inputs_digest(inputs),
        inputs="\n".join(f"#   {line}" for line in inputs),
    )
    files.write_atomic(lock.path, header + made)
    # What was written must read back as pins, every one with its hashes.
    log.say(f"{lock.path}: {len(requirements.read_lock(lock.path))} pins")


def stale() -> list[str]:
    """The locks that are missing, or were made from other requirements
    than those there now, or hold a line without a hash."""
    found = []
    for lock in requirements.LOCKS.values():
        name = os.path.relpath(lock.path, table.ROOT)
        if not os.path.exists(lock.path):
            found.append(f"{name} is missing")
            continue
        digest = requirements.inputs_digest(requirements.inputs(lock))
        if requirements.recorded_digest(lock.path) != digest:
            found.append(f"{name} was made from other requirements")
            continue
        try:
            requirements.read_lock(lock.path)
        except ValueError as exc:
            found.append(str(exc))
    return found


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="tools/pins",
        description="Make the locks of tools/locks/ again, each from the "
        "requirements it names, with the resolver of its own lock.",
    )
    parser.add_argument(
        "--check",
        action="store_true",
        help="make nothing: say which locks are missing or were made from "
        "other requirements than those there now, and fail if any",
    )
    args = parser.parse_args(argv)
    if args.check:
        found = stale()
        for line in found:
            print(f"tools/pins: {line}: run tools/pins", file=sys.stderr)
        if not found:
            print(
                f"{len(requirements.LOCKS)} locks, each made from the "
                "requirements there now"
            )
        return 1 if found else 0
    log = jobs.Log("pins", direct=True)
    resolver = uv(log)
    os.makedirs(requirements.LOCK_DIR, exist_ok=True)
    for lock in requirements.LOCKS.values():
        make(lock, resolver, log)
    return 0
