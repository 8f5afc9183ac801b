"""What continuous integration runs (.ci/run calls tools/ci): a registry of
steps, each a name, what it checks, the steps it needs, and the builder
that makes its jobs.  Both --list and the graph of jobs come from it.

Each thing is built once: every interpreter's build with warnings as errors
is its wheel, and the suite runs against those wheels; only what a wheel
cannot give (the debug builds, the sanitizer and fuzzing builds, and the
forms of the module no wheel carries) is built besides.  Everything runs as
one graph of jobs in the one job pool, work under emulation first.

    tools/ci [--list] [--no-emulation] [--only STEP,...] [--keep DIR]
             [--readme-test CMD]

--list prints the steps; --only runs just those steps (and the steps they
need); --readme-test is the README's test command as .ci/run states it,
which the README must still say word for word.
"""

from __future__ import annotations

import argparse
import graphlib
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass

from . import derive, jobs, release, steps, table
from .steps import Builder, Context


@dataclass(frozen=True)
class Step:
    name: str
    text: str  # what it checks, for --list
    builder: Builder
    needs: tuple[str, ...] = ()
    # Whether its jobs show the last line of their log when they pass (the
    # fuzzing's coverage, the count of wheels tested, and the like).
    telling: bool = False
    # Work done before the graph, at once: what the steps side by side
    # would otherwise wait on each other for (apt's lock).
    before: Callable[[], None] | None = None


# --- the registry ------------------------------------------------------------

STEPS = [
    Step(
        "packages",
        "the host packages every step needs, installed at once, and the "
        "Latin-1 locale the encoding tests use",
        steps.packages,
        before=steps.install_packages,
    ),
    Step(
        "format", "the C++ sources against .clang-format", steps.clang_format
    ),
    Step(
        "docs",
        "the README's wheel table and its table of which wheel each "
        "interpreter takes, against the plan of tools/platforms.toml",
        steps.docs_check,
        telling=True,
    ),
    Step(
        "tools",
        "the tools: mypy --strict, and their own tests (tools/tests)",
        steps.tools_check,
        telling=True,
    ),
    Step(
        "platforms",
        "every chroot of the table this machine can run, and every "
        "interpreter the table builds from source, made or reused",
        steps.platforms,
    ),
    Step(
        "sdist",
        "the sdist of the tree (what is committed), which every build "
        "starts from",
        steps.sdist,
    ),
    Step(
        "wheels",
        "every wheel of the table, built from the sdist with warnings as "
        "errors, repaired, audited and checked against the plan "
        "(tools/wheels --werror)",
        steps.wheels,
        needs=("platforms", "sdist"),
    ),
    Step(
        "tests",
        "the whole suite against each wheel on every interpreter it is for "
        "(tools/test-wheels), and again under PYTHONMALLOC=debug against "
        "each natively run CPython's own wheel; pip's choice of wheel on "
        "each interpreter this machine runs natively",
        steps.tests,
        needs=("wheels",),
        telling=True,
    ),
    Step(
        "forms",
        "the forms of the module no wheel carries, built with warnings as "
        "errors against each natively run CPython's headers: the stable ABI "
        "from 3.10 on, and the full API where no wheel is built",
        steps.forms,
        needs=("platforms", "sdist"),
    ),
    Step(
        "debug",
        "CPython's debug builds: the full-API and the stable-ABI module "
        "with C asserts on, each with the whole suite and the leak check",
        steps.debug,
        needs=("platforms", "sdist"),
    ),
    Step(
        "readme",
        "the README's test command, word for word, in a fresh venv of the "
        "default interpreter",
        steps.readme,
    ),
    Step(
        "today",
        "the sdist installed as a user's pip installs it on the day CI "
        "runs (build isolation, the newest build requirements it allows), "
        "then imported and used, on this machine's oldest and newest "
        "CPython, free-threaded, musl and PyPy: an upstream release that "
        "breaks that route fails here, named",
        steps.sdist_today,
        needs=("platforms", "sdist"),
        telling=True,
    ),
    Step(
        "fs",
        "the suite on ext4, XFS, btrfs and tmpfs (tools/fs-matrix)",
        steps.fs,
        needs=("wheels",),
    ),
    Step(
        "sanitizers",
        "the suite against the AddressSanitizer + UBSan build",
        steps.sanitizer_run,
        needs=("sdist",),
    ),
    Step(
        "fuzz",
        "fuzzing guided by the module's own coverage, then the inputs kept "
        "under PYTHONMALLOC=debug (tools/fuzz 60)",
        steps.fuzz,
        needs=("wheels",),
        telling=True,
    ),
    Step(
        "soak",
        "a short soak (tests/soak.py --calls 200000)",
        steps.soak,
        needs=("wheels",),
    ),
    Step(
        "leaks",
        "the leak check under UTF-8, ascii and Latin-1",
        steps.leaks,
        needs=("wheels",),
    ),
    Step(
        "windows",
        "the module's Windows form compiled (full API) and linked (stable "
        "ABI, against python3.dll) with mingw-w64 and warnings as errors, "
        "against CPython 3.13's headers; the system layer natively and for "
        "Windows under Wine (tools/windows-check)",
        steps.windows_check,
        telling=True,
    ),
    Step(
        "power-cut",
        "what each save leaves after a simulated power cut at every point, "
        "from a committed and from a live file system, on ext4 (with and "
        "without noauto_da_alloc), XFS and btrfs: the README's recipe and "
        "the directory replace break nothing, the save without fsync is "
        "caught losing data on each file system without a safeguard, each "
        "mutant of the recipe is caught, and the README's table holds "
        "(tools/power-cut --readme)",
        steps.power_cut,
        needs=("wheels",),
        telling=True,
    ),
    Step(
        "style",
        "Python style (ruff), the type stubs (stubtest) and mypy on right "
        "and wrong calls",
        steps.style,
        needs=("wheels",),
    ),
    Step(
        "example",
        "the example, traced: every rename is followed by a flush of its "
        "directory",
        steps.example,
        needs=("wheels",),
        telling=True,
    ),
    Step(
        "release",
        "the release files: the sdist without build debris, nothing else "
        "but the wheels built, BUILDINFO and SHA256SUMS, the sums right, "
        "and BUILDINFO listing each file as it is",
        steps.release_files,
        needs=("wheels",),
    ),
    Step(
        "reproducible",
        "the sdist, one native and one cross-compiled wheel built again: "
        "byte for byte the same, with the same BUILDINFO entries",
        steps.reproducible,
        needs=("release",),
        telling=True,
    ),
    Step(
        "bench",
        "a quick run of the benchmark, with the stable-ABI wheel beside the "
        "per-version one",
        steps.bench,
        needs=("wheels",),
    ),
]


def step_list() -> str:
    lines = []
    for i, step in enumerate(STEPS, 1):
        after = f" (after: {', '.join(step.needs)})" if step.needs else ""
        lines.append(f"{i:2}. {step.name}: {step.text}{after}")
    return "\n".join(lines)


def closure(names: Iterable[str]) -> set[str]:
    """The steps named and every step they need, and so on."""
    by_name = {s.name: s for s in STEPS}
    found: set[str] = set()
    pending = list(names)
    while pending:
        name = pending.pop()
        if name not in found:
            found.add(name)
            pending += by_name[name].needs
    return found


def selected(only: set[str]) -> list[Step]:
    """The steps to run, in the registry's order: all of them, or those
    named (whose jobs bring the jobs they wait for, and no more)."""
    # The needs must form no cycle.
    graphlib.TopologicalSorter({s.name: set(s.needs) for s in STEPS}).prepare()
    return [s for s in STEPS if not only or s.name in only]


def graph(ctx: Context, chosen: list[Step]) -> list[jobs.Job]:
    """The jobs of the steps.  Each job may wait only for jobs of its own
    step or of the steps it needs: the registry says what the graph does."""
    made: list[jobs.Job] = []
    for step in chosen:
        own = step.builder(ctx)
        for j in own:
            ctx.owner.setdefault(j, step.name)
            if step.telling:
                j.show_last_line = True
        allowed = closure([step.name])
        for j in own:
            for need in waits_for(j):
                owner = ctx.owner.get(need)
                if owner not in allowed:
                    raise RuntimeError(
                        f"{j.name} (step {step.name}) waits for {need.name} "
                        f"of step {owner}, which {step.name} does not need"
                    )
        made += own
    return made


def waits_for(j: jobs.Job) -> list[jobs.Job]:
    """Every job j waits for, directly or not."""
    found: list[jobs.Job] = []
    pending = list(j.needs)
    while pending:
        need = pending.pop()
        if need not in found:
            found.append(need)
            pending += need.needs
    return found


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="tools/ci")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--no-emulation", action="store_true")
    parser.add_argument("--only", default="")
    parser.add_argument("--readme-test")
    parser.add_argument(
        "--keep", help="leave the release files in this directory"
    )
    args = parser.parse_args(argv)
    if args.list:
        print(step_list())
        return 0
    only = {s for s in args.only.split(",") if s}
    unknown = only - {s.name for s in STEPS}
    if unknown:
        print(
            f"tools/ci: no step {sorted(unknown)}; tools/ci --list names them",
            file=sys.stderr,
        )
        return 2
    chosen = selected(only)
    began = time.monotonic()
    print(
        f"=== tools/ci on {jobs.cpus()} CPUs, {jobs.default_limit()} jobs "
        "at once"
    )
    for s in chosen:
        if s.before is not None:
            print(f"=== {s.name}")
            s.before()
    print("=== the platforms")
    t = table.load()
    plan = derive.plan(t)
    if "platforms" not in closure(s.name for s in chosen):
        plan = plan.only([])  # no step needs any place
    matrix = release.Matrix.of(t, plan, no_emulation=args.no_emulation)
    work = tempfile.mkdtemp(prefix="fsclobber-ci-")
    try:
        out = args.keep or os.path.join(work, "wheels")
        os.makedirs(out, exist_ok=True)
        ctx = Context(work, out, matrix, args.readme_test)
        print("=== everything else, side by side")
        ok = jobs.run_all(graph(ctx, chosen), log_dir=work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    minutes = (time.monotonic() - began) / 60
    if not ok:
        print(
            f"=== FAILED after {minutes:.1f} minutes (the failed job's log "
            "is above)"
        )
        return 1
    skipped = "; ".join(matrix.skipped) or "nothing"
    print(
        f"=== all passed, in {minutes:.1f} minutes; left out here: {skipped}"
    )
    return 0
