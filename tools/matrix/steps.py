"""The jobs of CI's steps: one builder per step, each a function of the
run's Context, which holds what the steps share (the sdist job, the wheel
jobs), made once when first asked for.  ci.py's registry names them."""

from __future__ import annotations

import functools
import os
import tempfile
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field

from packaging.version import Version

from . import (
    build,
    checks,
    debian,
    derive,
    docs,
    jobs,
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
        made = release.sdist_job(self.work)
        self.owner[made] = "sdist"
        return made

    @functools.cached_property
    def wheels(self) -> dict[derive.Build, tuple[probe.Interpreter, jobs.Job]]:
        made = {}
        for b, builder, interp in self.matrix.builds():
            wheel = release.wheel_job(
                b,
                builder,
                interp,
                self.sdist,
                self.out,
                self.work,
                True,
                self.matrix.needs(interp) + self.matrix.needs(builder),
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
                self.out, self.sdist.result, len(wheel_jobs), self.work, log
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
    # Its work is done before the graph (its Step's before).
    del ctx
    return []


def install_packages() -> None:
    """Everything the steps need from Debian, at once, then the Latin-1
    locale: the locales package rebuilds the locale archive when it is
    installed.  With the tools: the cross-compilers the table names."""
    log = jobs.Log("packages", direct=True)
    compilers = {
        f"{a.triplet}-g++": a.cross_compiler
        for a in table.load().arches.values()
        if a.cross_compiler
    }
    try:
        debian.ensure(sorted(debian.HOST_TOOLS), log)
        debian.install(
            sorted(
                package
                for program, package in compilers.items()
                if not debian.have(program)
            ),
            log,
        )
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
        if release.choice_checked(interp):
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
        interp
        for b, (interp, _) in ctx.wheels.items()
        if b.kind == "stable-abi"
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
                    priority=jobs.priority("build", interp.place.rank),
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
                priority=jobs.priority("build", interp.place.rank),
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
                        suite.run(
                            interp, log, script=script, wheel=built.result
                        )
                    else:
                        suite.run(
                            interp, log, script=script, module=built.result
                        )

                made.append(
                    job(
                        "debug",
                        f"{check} on {interp.label}, {what}",
                        test,
                        needs=[built],
                        priority=jobs.priority("test", interp.place.rank),
                        show_last_line=True,
                    )
                )
    return made


def today_interpreters(ctx: Context) -> list[probe.Interpreter]:
    """The interpreters users' route is tried on: this machine's oldest and
    newest CPython, and the first natively run interpreter of each kind the
    host's do not stand for (free-threaded, musl, PyPy)."""
    native = [i for i in ctx.matrix.found if not i.emulated and not i.debug]
    host = [i for i in native if i.place.name == ctx.matrix.t.host().name]
    chosen = []
    if host:
        by_version = sorted(host, key=lambda i: Version(i.token))
        chosen += [by_version[0], by_version[-1]]
    for kind in (
        lambda i: table.is_free_threaded(i.token),
        lambda i: i.place.libc == "musl",
        lambda i: i.pypy,
    ):
        chosen += [i for i in native if kind(i)][:1]
    return list(dict.fromkeys(chosen))


def sdist_today(ctx: Context) -> list[jobs.Job]:
    made = []
    for interp in today_interpreters(ctx):

        def work(log: jobs.Log, interp: probe.Interpreter = interp) -> None:
            checks.sdist_today(interp, ctx.sdist.result, log)

        made.append(
            job(
                "today",
                "the sdist as a user's pip installs it today, on "
                + interp.label,
                work,
                needs=[ctx.sdist, *ctx.matrix.needs(interp)],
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


# The steps that spend much of their time waiting rather than computing:
# started as soon as their wheel is there (jobs.STEPS).
WAITING = jobs.priority("waiting")


def with_default_wheel(
    step: str,
    name: str,
    work: Callable[[jobs.Log, str], object],
    extra: Iterable[jobs.Job | None] = (),
    priority: int = 0,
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
                priority=priority,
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
        priority=WAITING,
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
    # One native build, and one cross-compiled (or, where there is none,
    # one under emulation).
    builds = ctx.matrix.builds()
    host = ctx.matrix.t.host().name
    again = [x for x in builds if x[0].label == f"{host}:{ctx.default.token}"]
    again += [x for x in builds if x[1] is not x[2]][:1] or [
        x for x in builds if x[2].emulated and x[0].kind == "stable-abi"
    ][:1]
    names = ", ".join(b.label for b, _, _ in again)
    return [
        job(
            "reproducible",
            f"{names} again",
            lambda log: checks.reproducible(ctx.out, again, ctx.work, log),
            needs=[ctx.release_job],
            priority=WAITING,
        )
    ]


def power_cut(ctx: Context) -> list[jobs.Job]:
    return with_default_wheel(
        "power-cut",
        "every save on ext4, XFS and btrfs, against the README",
        lambda log, wheel: log.run(
            [
                os.path.join(table.TOOLS, "power-cut"),
                "--readme",
                "--wheel",
                wheel,
                "--keep",
                os.path.join(ctx.work, "power-cut"),
                ctx.default.command,
            ]
        ),
        priority=WAITING,
    )(ctx)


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
