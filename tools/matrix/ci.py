"""The registry of steps, one line each, and the commands that run the one
graph of their jobs: tools/ci (every step, or those named), tools/wheels
(the release step and what it needs) and tools/test-wheels (the tests
step, given a directory of wheels).

Each thing is built once: every interpreter's build with warnings as errors
is its wheel, and the suite runs against those wheels; only what a wheel
cannot give (the debug builds, the sanitizer and fuzzing builds, and the
forms of the module no wheel carries) is built besides.  Everything runs as
one graph of jobs in the one job pool, work under emulation first.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Sequence

from . import derive, graph, jobs, machine, table
from .steps import (
    bench,
    debug,
    docs,
    example,
    forms,
    format,
    fs,
    fuzz,
    kernel,
    leaks,
    packages,
    platforms,
    power_cut,
    readme,
    release,
    reproducible,
    sanitizers,
    sdist,
    soak,
    style,
    tests,
    today,
    tools,
    wheels,
    windows,
)

STEPS = [
    packages.STEP,
    format.STEP,
    docs.STEP,
    tools.STEP,
    platforms.STEP,
    sdist.STEP,
    wheels.STEP,
    tests.STEP,
    forms.STEP,
    debug.STEP,
    readme.STEP,
    today.STEP,
    fs.STEP,
    sanitizers.STEP,
    fuzz.STEP,
    soak.STEP,
    leaks.STEP,
    windows.STEP,
    power_cut.STEP,
    kernel.STEP,
    style.STEP,
    example.STEP,
    release.STEP,
    reproducible.STEP,
    bench.STEP,
]


def step_list() -> str:
    lines = []
    for i, step in enumerate(STEPS, 1):
        after = f" (after: {', '.join(step.needs)})" if step.needs else ""
        lines.append(f"{i:2}. {step.name}: {step.text}{after}")
    return "\n".join(lines)


def selected(only: set[str]) -> list[graph.Step]:
    """The steps to run, in the registry's order: all of them, or those
    named (whose jobs bring the jobs they wait for, and no more)."""
    graph.check_order(STEPS)
    return [s for s in STEPS if not only or s.name in only]


def carry_out(
    chosen: Sequence[graph.Step],
    *,
    out: str | None,
    no_emulation: bool = False,
    builds: list[str] | None = None,
    werror: bool = True,
    given: bool = False,
    readme_test: str | None = None,
) -> tuple[bool, machine.Matrix]:
    """Run the chosen steps' jobs (and the jobs they wait for) as one
    graph: the work before it first, then the places this machine can
    use, then everything else, side by side.  With builds, the plan holds
    only those builds.  out is the release directory (a temporary one by
    default)."""
    for s in chosen:
        if s.before is not None:
            print(f"=== {s.name}")
            s.before()
    print("=== the platforms")
    t = table.load()
    plan = derive.plan(t)
    if builds is not None:
        plan = plan.only(builds)
    if "platforms" not in graph.closure(STEPS, (s.name for s in chosen)):
        plan = plan.only([])  # no step needs any place
    matrix = machine.Matrix.of(t, plan, no_emulation=no_emulation)
    if builds is not None:
        missing = {b.label for b in plan.builds} - {
            b.label for b, _, _ in matrix.builds()
        }
        if missing:
            raise jobs.Failed(
                f"{' '.join(sorted(missing))} cannot be built here"
            )
    work = tempfile.mkdtemp(prefix="fsclobber-run-")
    try:
        out = out or os.path.join(work, "wheels")
        os.makedirs(out, exist_ok=True)
        ctx = graph.Context(
            work,
            os.path.realpath(out),
            matrix,
            readme_test,
            werror=werror,
            given=given,
        )
        print("=== everything else, side by side")
        ok = jobs.run_all(graph.build(ctx, STEPS, list(chosen)), log_dir=work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return ok, matrix


def no_emulation_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--no-emulation",
        action="store_true",
        help="leave out the architectures this machine runs only under "
        "emulation",
    )


def main(argv: list[str], parser: argparse.ArgumentParser) -> int:
    """tools/ci."""
    parser.add_argument("--list", action="store_true", help="list the steps")
    no_emulation_option(parser)
    parser.add_argument(
        "--only",
        default="",
        metavar="STEP,...",
        help="only these steps (and the steps they need)",
    )
    parser.add_argument(
        "--readme-test",
        metavar="CMD",
        help="the README's test command as .ci/run states it",
    )
    parser.add_argument(
        "--keep",
        metavar="DIR",
        help="leave the release files in this directory",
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
    began = time.monotonic()
    print(
        f"=== tools/ci on {jobs.cpus()} CPUs, {jobs.default_limit()} jobs "
        "at once"
    )
    ok, matrix = carry_out(
        selected(only),
        out=args.keep,
        no_emulation=args.no_emulation,
        readme_test=args.readme_test,
    )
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


def wheels_main(argv: list[str], parser: argparse.ArgumentParser) -> int:
    """tools/wheels: the release step, and the steps it needs."""
    no_emulation_option(parser)
    parser.add_argument(
        "--werror",
        action="store_true",
        help="build with warnings as errors; fail where a build prints one",
    )
    parser.add_argument(
        "--only",
        metavar="BUILD,...",
        help="only these builds, WHERE:VERSION or WHERE:VERSION:abi3 "
        "(host:3.12,bookworm-armhf:3.11:abi3)",
    )
    parser.add_argument(
        "dir", metavar="DIR", help="where the release files go"
    )
    args = parser.parse_args(argv)
    builds = (
        None
        if args.only is None
        else [label for label in args.only.split(",") if label]
    )
    os.makedirs(args.dir, exist_ok=True)
    ok, _ = carry_out(
        selected({"release"}),
        out=args.dir,
        no_emulation=args.no_emulation,
        builds=builds,
        werror=args.werror,
    )
    if not ok:
        print("a build failed (its log is above)", file=sys.stderr)
        return 1
    print(f"--- in {args.dir}:")
    for name in sorted(os.listdir(args.dir)):
        print(name)
    return 0


def test_wheels_main(argv: list[str], parser: argparse.ArgumentParser) -> int:
    """tools/test-wheels: the tests step, given the wheels of a directory."""
    parser.add_argument(
        "--no-emulation",
        action="store_true",
        help="only the interpreters this machine runs natively",
    )
    parser.add_argument(
        "dir", metavar="DIR", help="a release directory (tools/wheels DIR)"
    )
    args = parser.parse_args(argv)
    if not os.path.isdir(args.dir):
        parser.error(f"{args.dir} is not a directory")
    ok, _ = carry_out(
        selected({"tests"}),
        out=args.dir,
        no_emulation=args.no_emulation,
        given=True,
    )
    if not ok:
        print(
            "a wheel failed its tests (the output is above)", file=sys.stderr
        )
        return 1
    return 0
