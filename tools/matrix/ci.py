"""The registry of steps, a row each, and the commands that run the one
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
from collections.abc import Callable, Sequence

from . import (
    debian,
    derive,
    docs,
    graph,
    guest,
    jobs,
    machine,
    sanitizers,
    table,
    windows,
)
from .graph import Job, Made, Run, Step, Wheels, with_default_wheel
from .steps import (
    checks,
    debug,
    default,
    forms,
    kernel,
    release,
    tests,
    today,
    wheels,
)


def sdist(run: Run, made: Made) -> list[Job]:
    made.sdist = wheels.the_sdist(run)
    return [made.sdist]


def wheels_of(run: Run, made: Made) -> list[Job]:
    made.wheels = wheels.wheels(run, made.sdist)
    return made.wheels.needs()


def release_of(run: Run, made: Made) -> list[Job]:
    made.release = release.release_job(run, made.sdist, made.wheels)
    return [made.release]


def on_default(
    name: str, work: Callable[[Run, jobs.Log, str], object], priority: int = 0
) -> graph.Builder:
    """A step whose one job runs work on the default interpreter with its
    own wheel."""
    return lambda run, made: with_default_wheel(
        run,
        made.wheels,
        name,
        lambda log, wheel: work(run, log, wheel),
        priority=priority,
    )


def tool_run(name: str, *args: str) -> Callable[[Run, jobs.Log, str], object]:
    """A command of tools/ run with the default interpreter's wheel."""
    return lambda run, log, wheel: log.run(
        [table.tool(name), *args, "--wheel", wheel, run.default.command]
    )


def test_run(*script: str) -> Callable[[Run, jobs.Log, str], object]:
    """A script of the tree run as the suite is, against the wheel."""
    return lambda run, log, wheel: run.default.test(
        log, wheel=wheel, script=list(script)
    )


def one(name: str, work: Callable[[jobs.Log], object]) -> graph.Builder:
    """A step of one job that needs nothing."""
    return lambda run, made: [jobs.Job(name, work)]


WAITING = jobs.priority("waiting")

# The registry: each step's name, what it checks, the call that makes its
# jobs, and the steps it needs, in an order in which each comes after
# those.
STEPS = [
    Step(
        "packages",
        "the host packages every step needs, installed at once, and the "
        "Latin-1 locale the encoding tests use",
        lambda run, made: [],
        before=debian.install_for_the_steps,
    ),
    Step(
        "format",
        "the C++ sources against .clang-format",
        one("clang-format", checks.clang_format),
    ),
    Step(
        "docs",
        "the README's wheel table and its table of which wheel each "
        "interpreter takes, against the plan of tools/platforms.toml",
        one("the README against the plan", docs.check),
        telling=True,
    ),
    Step(
        "tools",
        "the tools: mypy --strict, and their own tests (tools/tests)",
        lambda run, made: [
            jobs.Job("mypy --strict", checks.tools_mypy),
            jobs.Job("the tools' own tests", checks.tools_tests),
        ],
        telling=True,
    ),
    Step(
        "platforms",
        "every chroot of the table this machine can run, and every "
        "interpreter the table builds from source, made or reused",
        lambda run, made: list(run.matrix.place_jobs.values()),
    ),
    Step(
        "sdist",
        "the sdist of the tree (what is committed), which every build "
        "starts from",
        sdist,
    ),
    Step(
        "wheels",
        "every wheel of the table, built from the sdist with warnings as "
        "errors, repaired, audited and checked against the plan "
        "(tools/wheels --werror)",
        wheels_of,
        needs=("platforms", "sdist"),
    ),
    Step(
        "tests",
        "the whole suite against each wheel on every interpreter it is for "
        "(tools/test-wheels), and again under PYTHONMALLOC=debug against "
        "each natively run CPython's own wheel; pip's choice of wheel on "
        "each interpreter this machine runs natively",
        lambda run, made: tests.tests(run, made.wheels),
        needs=("wheels",),
        telling=True,
    ),
    Step(
        "forms",
        "the forms of the module no wheel carries, built with warnings as "
        "errors against each natively run CPython's headers: the stable "
        "ABI from 3.10 on, and the full API where no wheel is built",
        lambda run, made: forms.forms(run, made.sdist),
        needs=("platforms", "sdist"),
    ),
    Step(
        "debug",
        "CPython's debug builds: the full-API and the stable-ABI module "
        "with C asserts on, each with the whole suite and the leak check",
        lambda run, made: debug.debug(run, made.sdist),
        needs=("platforms", "sdist"),
    ),
    Step(
        "readme",
        "the README's test command, word for word, in a fresh venv of the "
        "default interpreter",
        lambda run, made: [
            jobs.Job(
                "the README's test command",
                lambda log: checks.readme(
                    run.default.command, run.readme_test, run.work, log
                ),
            )
        ],
    ),
    Step(
        "today",
        "the sdist installed as a user's pip installs it on the day CI "
        "runs (build isolation, the newest build requirements it allows), "
        "then imported and used, on this machine's oldest and newest "
        "CPython, free-threaded, musl and PyPy: an upstream release that "
        "breaks that route fails here, named",
        lambda run, made: today.today(run, made.sdist),
        needs=("platforms", "sdist"),
        telling=True,
    ),
    Step(
        "fs",
        "the suite on ext4, XFS, btrfs and tmpfs (tools/fs-matrix)",
        on_default("the file-system matrix", tool_run("fs-matrix"), WAITING),
        needs=("wheels",),
    ),
    Step(
        "sanitizers",
        "the suite against the AddressSanitizer + UBSan build",
        lambda run, made: [
            jobs.Job(
                "ASan + UBSan build and the suite",
                lambda log: sanitizers.run_sanitizers(
                    run.default, made.sdist.result, run.work, log
                ),
                needs=[made.sdist],
            )
        ],
        needs=("sdist",),
    ),
    Step(
        "fuzz",
        "fuzzing guided by the module's own coverage, then the inputs kept "
        "under PYTHONMALLOC=debug (tools/fuzz 60)",
        lambda run, made: with_default_wheel(
            run,
            made.wheels,
            "guided, 60 s",
            lambda log, wheel: log.say(
                sanitizers.fuzz(
                    run.default,
                    made.sdist.result,
                    60,
                    os.path.join(run.work, "fuzz"),
                    run.work,
                    log,
                    wheel=wheel,
                )
            ),
            needs=[made.sdist],
        ),
        needs=("sdist", "wheels"),
        telling=True,
    ),
    Step(
        "soak",
        "a short soak (tests/soak.py --calls 200000)",
        on_default(
            "200,000 calls", test_run("tests/soak.py", "--calls", "200000")
        ),
        needs=("wheels",),
    ),
    Step(
        "leaks",
        "the leak check under UTF-8, ascii and Latin-1",
        on_default("the leak check", test_run("tests/leakcheck.py")),
        needs=("wheels",),
    ),
    Step(
        "windows",
        "the module's Windows form compiled (full API) and linked (stable "
        "ABI, against python3.dll) with mingw-w64 and warnings as errors, "
        "against CPython 3.13's headers; the system layer natively and for "
        "Windows under Wine (tools/windows-check)",
        lambda run, made: [
            jobs.Job(
                "the module's Windows form, compiled and linked",
                lambda log: windows.check(
                    tempfile.mkdtemp(prefix="windows-", dir=run.work), log
                ),
            ),
            jobs.Job(
                "tools/windows-check",
                lambda log: log.run([table.tool("windows-check")]),
            ),
        ],
        telling=True,
    ),
    Step(
        "power-cut",
        "what each save leaves after a simulated power cut at every point, "
        "from a committed and from a live file system, and with a commit "
        "after each of its steps, on ext4 (with and without "
        "noauto_da_alloc), XFS and btrfs: fsclobber_save and the directory "
        "replace break nothing, the save without fsync is caught losing "
        "data on each file system without a safeguard, each mutant of the "
        "save and the in-place rewrite are caught, and the table of "
        "docs/power-cuts.md holds (tools/power-cut --readme)",
        on_default(
            "every save on ext4, XFS and btrfs, against docs/power-cuts.md",
            lambda run, log, wheel: log.run(
                [
                    table.tool("power-cut"),
                    "--readme",
                    "--keep",
                    os.path.join(run.work, "power-cut"),
                    "--wheel",
                    wheel,
                    run.default.command,
                ]
            ),
            WAITING,
        ),
        needs=("wheels",),
        telling=True,
    ),
    Step(
        "kernel",
        f"on the kernel of {guest.suite_name(kernel.SUITE)}, in a guest: "
        "the README's test command with its Python and the wheel, and a "
        "short power-cut run (the save, the save without fsync and the "
        "in-place rewrite, on ext4 and btrfs)",
        lambda run, made: kernel.kernel(run, made.wheels),
        needs=("wheels",),
    ),
    Step(
        "style",
        "Python style (ruff), the type stubs (stubtest) and mypy on right "
        "and wrong calls",
        lambda run, made: [
            jobs.Job("ruff", checks.ruff),
            *on_default("stubtest and mypy", default.typing_checks)(run, made),
        ],
        needs=("wheels",),
    ),
    Step(
        "example",
        "the example, traced: every rename is followed by a flush of its "
        "directory",
        on_default("traced", default.traced_example),
        needs=("wheels",),
        telling=True,
    ),
    Step(
        "release",
        "the release files: the sdist without build debris, nothing else "
        "but the wheels built, BUILDINFO and SHA256SUMS, the sums right, "
        "and BUILDINFO listing each file as it is",
        release_of,
        needs=("sdist", "wheels"),
    ),
    Step(
        "reproducible",
        "the sdist, one native and one cross-compiled wheel built again: "
        "byte for byte the same, with the same BUILDINFO entries",
        lambda run, made: release.again(run, made.release),
        needs=("release",),
        telling=True,
    ),
    Step(
        "bench",
        "a quick run of the benchmark, with the stable-ABI wheel beside the "
        "per-version one",
        lambda run, made: bench(run, made.wheels),
        needs=("wheels",),
    ),
]


def bench(run: Run, wheels: Wheels) -> list[Job]:
    abi3 = wheels.abi3_of(run.matrix.t.host().name)
    if abi3 is None:
        return []
    return with_default_wheel(
        run,
        wheels,
        "quick",
        lambda log, wheel: default.bench(
            run.default, wheel, abi3.path(), run.work, log
        ),
        needs=abi3.needs,
    )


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
            w.build.label for w in matrix.builds
        }
        if missing:
            raise jobs.Failed(
                f"{' '.join(sorted(missing))} cannot be built here"
            )
    work = tempfile.mkdtemp(prefix="fsclobber-run-")
    try:
        out = out or os.path.join(work, "wheels")
        os.makedirs(out, exist_ok=True)
        run = graph.Run(
            work,
            os.path.realpath(out),
            matrix,
            readme_test,
            werror=werror,
            given=given,
        )
        made, _ = graph.build(run, STEPS, list(chosen))
        print("=== everything else, side by side")
        ok = jobs.run_all(made, log_dir=work)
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
