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
import functools
import graphlib
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field

from . import (
    build,
    checks,
    debian,
    derive,
    docs,
    jobs,
    places,
    probe,
    release,
    sanitizers,
    suite,
    table,
    windows,
)


@dataclass
class Context:
    """One CI run: where it works, the release files, the plan as this
    machine carries it out, and the jobs the steps share (the sdist and
    the wheels), made once when first asked for."""

    work: str
    out: str
    matrix: release.Matrix
    readme_test: str | None
    # The step each job belongs to.
    owner: dict[jobs.Job, str] = field(default_factory=dict)

    def __post_init__(self) -> None:
        for made in self.matrix.place_jobs.values():
            self.owner[made] = "platforms"

    @functools.cached_property
    def default(self) -> probe.Interpreter:
        """The default interpreter, python3 as the caller finds it."""
        return probe.host_python(self.matrix.t, "python3")

    @functools.cached_property
    def sdist(self) -> jobs.Job:
        made = release.sdist_job(os.path.join(self.work, "sdist"))
        self.owner[made] = "sdist"
        return made

    @functools.cached_property
    def wheels(self) -> dict[derive.Build, tuple[probe.Interpreter, jobs.Job]]:
        made = {}
        for b, interp in self.matrix.builds():
            wheel = release.wheel_job(
                b,
                interp,
                self.sdist,
                self.out,
                self.work,
                True,
                self.matrix.needs(interp),
            )
            wheel.name = "wheels: " + wheel.name
            self.owner[wheel] = "wheels"
            made[b] = (interp, wheel)
        return made

    def wheel_jobs(self) -> list[jobs.Job]:
        return [job for _, job in self.wheels.values()]

    def own_wheel(self, interp: probe.Interpreter) -> jobs.Job | None:
        for b, (built_by, job) in self.wheels.items():
            if b.kind != "stable-abi" and built_by is interp:
                return job
        return None

    @functools.cached_property
    def default_wheel(self) -> jobs.Job | None:
        """The default interpreter's own wheel, if the table builds one."""
        for b, (interp, job) in self.wheels.items():
            if (
                b.kind == "per-version"
                and interp.place.runs_here
                and b.platform == self.matrix.t.host()
                and b.token == self.default.token
            ):
                return job
        return None

    @functools.cached_property
    def release_job(self) -> jobs.Job:
        wheel_jobs = self.wheel_jobs()
        made = job(
            "release",
            "the files",
            lambda log: checks.release_files(
                self.out, self.sdist.result, len(wheel_jobs), log
            ),
            needs=wheel_jobs,
        )
        self.owner[made] = "release"
        return made

    @functools.cached_property
    def host_abi3(self) -> jobs.Job | None:
        for b, (_, job) in self.wheels.items():
            if b.kind == "stable-abi" and b.platform == self.matrix.t.host():
                return job
        return None


Builder = Callable[[Context], list[jobs.Job]]


@dataclass(frozen=True)
class Step:
    name: str
    text: str  # what it checks, for --list
    builder: Builder
    needs: tuple[str, ...] = ()
    # Whether its jobs show the last line of their log when they pass (the
    # fuzzing's coverage, the count of wheels tested, and the like).
    telling: bool = False


def job(
    step: str,
    name: str,
    work: Callable[[jobs.Log], object],
    *,
    needs: Iterable[jobs.Job] = (),
    priority: int = 0,
    show_last_line: bool = False,
) -> jobs.Job:
    """A job of a step, named after it."""
    return jobs.Job(
        f"{step}: {name}",
        work,
        needs=list(needs),
        priority=priority,
        show_last_line=show_last_line,
    )


# --- the builders ------------------------------------------------------------


def packages(ctx: Context) -> list[jobs.Job]:
    # Run before the graph (see main): steps side by side must not wait on
    # each other's apt.
    del ctx
    return []


def install_packages() -> None:
    """Everything the steps need from Debian, at once, then the Latin-1
    locale: the locales package rebuilds the locale archive when it is
    installed."""
    log = jobs.Log("packages", direct=True)
    try:
        debian.ensure(sorted(debian.HOST_TOOLS), log)
    except debian.Unavailable as exc:
        print(
            f"--- some packages could not be installed ({exc}): the steps "
            "that need them say so"
        )
    if not debian.locale_ready(log):
        print("--- no Latin-1 locale can be made here: those tests will skip")


def platforms(ctx: Context) -> list[jobs.Job]:
    return list(ctx.matrix.place_jobs.values())


def clang_format(ctx: Context) -> list[jobs.Job]:
    return [job("format", "clang-format", checks.clang_format)]


def docs_check(ctx: Context) -> list[jobs.Job]:
    return [job("docs", "the README against the plan", docs.check)]


def tools_check(ctx: Context) -> list[jobs.Job]:
    return [
        job("tools", "mypy --strict", checks.tools_mypy),
        job("tools", "the tools' own tests", checks.tools_tests),
    ]


def sdist(ctx: Context) -> list[jobs.Job]:
    return [ctx.sdist]


def wheels(ctx: Context) -> list[jobs.Job]:
    return ctx.wheel_jobs()


def tests(ctx: Context) -> list[jobs.Job]:
    m = ctx.matrix
    runs: list[jobs.Job] = []
    testers = m.testers()
    for tester in m.plan.testers:
        interp = m.interpreter(tester.platform.name, tester.token)
        if interp is None:
            continue
        for b in m.plan.for_tester(tester):
            if b in ctx.wheels:
                runs.append(
                    release.test_job(interp, ctx.wheels[b][1], m.needs(interp))
                )
        own = ctx.own_wheel(interp)
        if own is not None and not interp.emulated and not interp.pypy:
            runs.append(
                release.test_job(
                    interp, own, m.needs(interp), env={"PYTHONMALLOC": "debug"}
                )
            )
    for run in runs:
        run.name = "tests: " + run.name
    made = list(runs)
    for interp in testers:
        if interp.place.runs_here:
            choice = release.choice_job(interp, ctx.out, ctx.work)
            choice.name = "tests: " + choice.name
            choice.needs = ctx.wheel_jobs()
            made.append(choice)
    made.append(
        job(
            "tests",
            "every interpreter tested at least one wheel",
            lambda log: checks.each_tested(testers, runs, log),
            needs=runs,
            show_last_line=True,
        )
    )
    return made


def forms(ctx: Context) -> list[jobs.Job]:
    made = []
    abi3_by = {
        interp for b, (interp, _) in ctx.wheels.items() if b.kind == "stable-abi"
    }
    for interp in ctx.matrix.found:
        if interp.emulated or interp.pypy or interp.debug:
            continue
        options: list[tuple[str, ...]] = []
        if ctx.own_wheel(interp) is None:
            options.append(())
        if interp.stable_abi and interp not in abi3_by:
            options.append((build.ABI3_OPTION,))
        for opts in options:
            what = "stable-ABI" if opts else "full-API"

            def work(
                log: jobs.Log,
                interp: probe.Interpreter = interp,
                opts: tuple[str, ...] = opts,
            ) -> None:
                checks.module_build(
                    interp, ctx.sdist.result, opts, ctx.work, log
                )

            made.append(
                job(
                    "forms",
                    f"the {what} module with {interp.label}, warnings as "
                    "errors",
                    work,
                    needs=[ctx.sdist, *ctx.matrix.needs(interp)],
                    priority=release.priority(interp.place, True),
                )
            )
    return made


def debug(ctx: Context) -> list[jobs.Job]:
    """Each form with C asserts on, then the suite and the leak check.  The
    stable-ABI form is built with meson itself: meson-python takes the
    interpreter's second extension suffix for the stable ABI's, and
    Debian's debug builds list their release suffix there.  It is
    installed as fsclobber.abi3.so, which these interpreters load."""
    made: list[jobs.Job] = []
    for interp in ctx.matrix.found:
        if not interp.debug or interp.emulated:
            continue
        needs = ctx.matrix.needs(interp)
        for what, form, opts, name in (
            ("full-API wheel", "wheel", ("-Db_ndebug=false",), ""),
            (
                "stable-ABI module",
                "module",
                (build.ABI3_OPTION, "-Db_ndebug=false"),
                "fsclobber.abi3.so",
            ),
        ):
            out = os.path.join(ctx.work, f"debug-{interp.token}-{form}")

            def make(
                log: jobs.Log,
                interp: probe.Interpreter = interp,
                out: str = out,
                form: str = form,
                opts: tuple[str, ...] = opts,
                name: str = name,
            ) -> str:
                path = build.build(
                    interp,
                    ctx.sdist.result,
                    out,
                    log,
                    form=form,
                    options=opts,
                    werror=True,
                    name=name,
                )
                return path if form == "wheel" else out

            built = job(
                "debug",
                f"the {what} with {interp.label}, C asserts on",
                make,
                needs=[ctx.sdist, *needs],
                priority=release.priority(interp.place, True),
            )
            made.append(built)
            for check, script in (
                ("the suite", None),
                ("the leak check", ["tests/leakcheck.py"]),
            ):

                def test(
                    log: jobs.Log,
                    interp: probe.Interpreter = interp,
                    built: jobs.Job = built,
                    form: str = form,
                    script: list[str] | None = script,
                ) -> None:
                    if form == "wheel":
                        suite.run(interp, log, script=script, wheel=built.result)
                    else:
                        suite.run(interp, log, script=script, module=built.result)

                made.append(
                    job(
                        "debug",
                        f"{check} on {interp.label}, {what}",
                        test,
                        needs=[built],
                        priority=release.priority(interp.place),
                        show_last_line=True,
                    )
                )
    return made


def readme(ctx: Context) -> list[jobs.Job]:
    return [
        job(
            "readme",
            "the README's test command",
            lambda log: checks.readme(
                ctx.default.command, ctx.readme_test, ctx.work, log
            ),
        )
    ]


def with_default_wheel(
    step: str,
    name: str,
    work: Callable[[jobs.Log, str], object],
    extra: Iterable[jobs.Job | None] = (),
) -> Builder:
    """A step of one job on the default interpreter, with its own wheel
    (work gets the wheel's path); none where the table builds no wheel
    for it."""

    def builder(ctx: Context) -> list[jobs.Job]:
        wheel = ctx.default_wheel
        others = list(extra)
        if wheel is None or None in others:
            return []
        return [
            job(
                step,
                name,
                lambda log: work(log, wheel.result),
                needs=[wheel, *(j for j in others if j is not None)],
            )
        ]

    return builder


def fs(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        "fs",
        "the file-system matrix",
        lambda log, wheel: log.run(
            [
                os.path.join(table.TOOLS, "fs-matrix"),
                "--wheel",
                wheel,
                ctx.default.command,
            ]
        ),
    )(ctx)


def soak(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        "soak",
        "200,000 calls",
        lambda log, wheel: suite.run(
            ctx.default,
            log,
            wheel=wheel,
            script=["tests/soak.py", "--calls", "200000"],
        ),
    )(ctx)


def leaks(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        "leaks",
        "the leak check",
        lambda log, wheel: suite.run(
            ctx.default, log, wheel=wheel, script=["tests/leakcheck.py"]
        ),
    )(ctx)


def style(ctx: Context) -> list[jobs.Job]:
    made = with_default_wheel(
        "style",
        "stubtest and mypy",
        lambda log, wheel: checks.typing_checks(ctx.default, wheel, log),
    )(ctx)
    return [job("style", "ruff", checks.ruff), *made]


def example(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        "example",
        "traced",
        lambda log, wheel: checks.traced_example(
            ctx.default, wheel, ctx.work, log
        ),
    )(ctx)


def fuzz(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        "fuzz",
        "guided, 60 s",
        lambda log, wheel: log.say(
            sanitizers.fuzz(
                ctx.default,
                ctx.sdist.result,
                60,
                os.path.join(ctx.work, "fuzz"),
                ctx.work,
                log,
                wheel=wheel,
            )
        ),
        extra=[ctx.sdist],
    )(ctx)


def sanitizer_run(ctx: Context) -> list[jobs.Job]:
    return [
        job(
            "sanitizers",
            "ASan + UBSan build and the suite",
            lambda log: sanitizers.run_sanitizers(
                ctx.default, ctx.sdist.result, ctx.work, log
            ),
            needs=[ctx.sdist],
        )
    ]


def windows_check(ctx: Context) -> list[jobs.Job]:
    return [
        job(
            "windows",
            "the module's Windows form, compiled and linked",
            lambda log: windows.check(
                tempfile.mkdtemp(prefix="windows-", dir=ctx.work), log
            ),
        ),
        job(
            "windows",
            "tools/windows-check",
            lambda log: log.run([os.path.join(table.TOOLS, "windows-check")]),
        ),
    ]


def release_files(ctx: Context) -> list[jobs.Job]:
    return [ctx.release_job]


def reproducible(ctx: Context) -> list[jobs.Job]:
    # One native build, and one under emulation where there is one.
    builds = list(ctx.wheels.items())
    again = [
        (b, interp)
        for b, (interp, _) in builds
        if b.label == f"{ctx.matrix.t.host().name}:{ctx.default.token}"
    ]
    again += [
        (b, interp)
        for b, (interp, _) in builds
        if interp.emulated and b.kind == "stable-abi"
    ][:1]
    names = ", ".join(b.label for b, _ in again)
    return [
        job(
            "reproducible",
            f"{names} again",
            lambda log: checks.reproducible(ctx.out, again, ctx.work, log),
            needs=[ctx.release_job],
            priority=places.EMULATED + release.BUILD,
        )
    ]


def bench(ctx: Context) -> list[jobs.Job]:
    abi3 = ctx.host_abi3
    return with_default_wheel(
        "bench",
        "quick",
        lambda log, wheel: checks.bench(
            ctx.default, wheel, abi3.result if abi3 else "", ctx.work, log
        ),
        extra=[abi3],
    )(ctx)


# --- the registry ------------------------------------------------------------

STEPS = [
    Step(
        "packages",
        "the host packages every step needs, installed at once, and the "
        "Latin-1 locale the encoding tests use",
        packages,
    ),
    Step("format", "the C++ sources against .clang-format", clang_format),
    Step(
        "docs",
        "the README's wheel table and its table of which wheel each "
        "interpreter takes, against the plan of tools/platforms.toml",
        docs_check,
        telling=True,
    ),
    Step(
        "tools",
        "the tools: mypy --strict, and their own tests (tools/tests)",
        tools_check,
        telling=True,
    ),
    Step(
        "platforms",
        "every chroot of the table this machine can run, and every "
        "interpreter the table builds from source, made or reused",
        platforms,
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
        wheels,
        needs=("platforms", "sdist"),
    ),
    Step(
        "tests",
        "the whole suite against each wheel on every interpreter it is for "
        "(tools/test-wheels), and again under PYTHONMALLOC=debug against "
        "each natively run CPython's own wheel; pip's choice of wheel",
        tests,
        needs=("wheels",),
        telling=True,
    ),
    Step(
        "forms",
        "the forms of the module no wheel carries, built with warnings as "
        "errors against each natively run CPython's headers: the stable ABI "
        "from 3.10 on, and the full API where no wheel is built",
        forms,
        needs=("platforms", "sdist"),
    ),
    Step(
        "debug",
        "CPython's debug builds: the full-API and the stable-ABI module "
        "with C asserts on, each with the whole suite and the leak check",
        debug,
        needs=("platforms", "sdist"),
    ),
    Step(
        "readme",
        "the README's test command, word for word, in a fresh venv of the "
        "default interpreter",
        readme,
    ),
    Step(
        "fs",
        "the suite on ext4, XFS, btrfs and tmpfs (tools/fs-matrix)",
        fs,
        needs=("wheels",),
    ),
    Step(
        "sanitizers",
        "the suite against the AddressSanitizer + UBSan build",
        sanitizer_run,
        needs=("sdist",),
    ),
    Step(
        "fuzz",
        "fuzzing guided by the module's own coverage, then the inputs kept "
        "under PYTHONMALLOC=debug (tools/fuzz 60)",
        fuzz,
        needs=("wheels",),
        telling=True,
    ),
    Step(
        "soak",
        "a short soak (tests/soak.py --calls 200000)",
        soak,
        needs=("wheels",),
    ),
    Step(
        "leaks",
        "the leak check under UTF-8, ascii and Latin-1",
        leaks,
        needs=("wheels",),
    ),
    Step(
        "windows",
        "the module's Windows form compiled (full API) and linked (stable "
        "ABI, against python3.dll) with mingw-w64 and warnings as errors, "
        "against CPython 3.13's headers; the system layer natively and for "
        "Windows under Wine (tools/windows-check)",
        windows_check,
        telling=True,
    ),
    Step(
        "style",
        "Python style (ruff), the type stubs (stubtest) and mypy on right "
        "and wrong calls",
        style,
        needs=("wheels",),
    ),
    Step(
        "example",
        "the example, traced: every rename is followed by a flush of its "
        "directory",
        example,
        needs=("wheels",),
        telling=True,
    ),
    Step(
        "release",
        "the release files: the sdist without build debris, nothing else "
        "but the wheels built and SHA256SUMS, and the sums right",
        release_files,
        needs=("wheels",),
    ),
    Step(
        "reproducible",
        "one native and one emulated wheel built again, byte for byte the "
        "same",
        reproducible,
        needs=("release",),
        telling=True,
    ),
    Step(
        "bench",
        "a quick run of the benchmark, with the stable-ABI wheel beside the "
        "per-version one",
        bench,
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


def graph(ctx: Context, steps: list[Step]) -> list[jobs.Job]:
    """The jobs of the steps.  Each job may wait only for jobs of its own
    step or of the steps it needs: the registry says what the graph does."""
    made: list[jobs.Job] = []
    for step in steps:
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
    steps = selected(only)
    began = time.monotonic()
    print(
        f"=== tools/ci on {jobs.cpus()} CPUs, {jobs.default_limit()} jobs "
        "at once"
    )
    if any(s.name == "packages" for s in steps):
        print("=== packages")
        install_packages()
    print("=== the platforms")
    t = table.load()
    plan = derive.plan(t)
    if "platforms" not in closure(s.name for s in steps):
        plan = plan.only([])  # no step needs any place
    matrix = release.Matrix.of(t, plan, no_emulation=args.no_emulation)
    work = tempfile.mkdtemp(prefix="fsclobber-ci-")
    try:
        out = args.keep or os.path.join(work, "wheels")
        os.makedirs(out, exist_ok=True)
        ctx = Context(work, out, matrix, args.readme_test)
        print("=== everything else, side by side")
        ok = jobs.run_all(graph(ctx, steps), log_dir=work)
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
