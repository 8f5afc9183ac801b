"""What continuous integration runs (.ci/run calls tools/ci).

Each thing is built once: every interpreter's build with warnings as errors
is its wheel, and the suite runs against those wheels; only what a wheel
cannot give (the debug builds, the sanitizer and fuzzing builds, and the
forms of the module no wheel carries) is built besides.  Everything runs as
one graph of jobs in the one job pool, work under emulation first.

    tools/ci [--list] [--no-emulation] [--only STEP,...] [--readme-test CMD]

--list prints the steps; --only runs just those steps (and what they need);
--readme-test is the README's test command as .ci/run states it, which the
README must still say word for word.
"""

from __future__ import annotations

import argparse
import filecmp
import os
import re
import shutil
import sys
import tarfile
import tempfile
import time
from dataclasses import dataclass

from . import (
    audit,
    build,
    debian,
    docs,
    environments,
    files,
    interpreters,
    jobs,
    places,
    plan,
    release,
    sanitizers,
    suite,
    table,
    windows,
)

# The steps, in the order they are listed; each job belongs to one.
STEPS = {
    "packages": "the host packages every step needs, installed at once, and "
    "the Latin-1 locale the encoding tests use",
    "format": "the C++ sources against .clang-format",
    "docs": "the README's wheel table against tools/platforms.toml",
    "platforms": "every chroot of the table this machine can run, and every "
    "interpreter the table builds from source, made or reused",
    "wheels": "the sdist and every wheel of the table, built with warnings "
    "as errors, repaired and audited (tools/wheels --werror)",
    "tests": "the whole suite against each wheel on every interpreter it is "
    "for (tools/test-wheels), and again under PYTHONMALLOC=debug against "
    "each natively run CPython's own wheel; pip's choice of wheel",
    "forms": "the forms of the module no wheel carries, built with warnings "
    "as errors against each natively run CPython's headers: the stable ABI "
    "from 3.10 on, and the full API where no wheel is built",
    "debug": "CPython's debug builds: the full-API and the stable-ABI "
    "module with C asserts on, each with the whole suite and the leak check",
    "readme": "the README's test command, word for word, in a fresh venv "
    "of the default interpreter",
    "fs": "the suite on ext4, XFS, btrfs and tmpfs (tools/fs-matrix)",
    "sanitizers": "the suite against the AddressSanitizer + UBSan build",
    "fuzz": "fuzzing guided by the module's own coverage, then the inputs "
    "kept under PYTHONMALLOC=debug (tools/fuzz 60)",
    "soak": "a short soak (tests/soak.py --calls 200000)",
    "leaks": "the leak check under UTF-8, ascii and Latin-1",
    "windows": "the module's Windows form compiled (full API) and linked "
    "(stable ABI, against python3.dll) with mingw-w64 and warnings as "
    "errors, against CPython 3.13's headers; the system layer natively and "
    "for Windows under Wine (tools/windows-check)",
    "style": "Python style (ruff), the type stubs (stubtest) and mypy on "
    "right and wrong calls",
    "example": "the example, traced: every rename is followed by a flush of "
    "its directory",
    "release": "the release files: the sdist without build debris, nothing "
    "else but wheels and SHA256SUMS, and the sums right",
    "reproducible": "one native and one emulated wheel built again, byte "
    "for byte the same",
    "bench": "a quick run of the benchmark, with the stable-ABI wheel beside "
    "the per-version one",
}


def step_list() -> str:
    return "\n".join(
        f"{i:2}. {key}: {text}"
        for i, (key, text) in enumerate(STEPS.items(), 1)
    )


@dataclass
class Run:
    work: str
    out: str  # the release files
    matrix: release.Matrix
    only: set[str]
    readme_test: str | None

    def wants(self, step: str) -> bool:
        return not self.only or step in self.only


# The steps whose jobs end their log with a line worth seeing when they
# pass: the fuzzing's coverage, the count of wheels tested, and the like.
TELLING = {"fuzz", "tests", "windows", "reproducible", "docs", "example"}


def in_step(step: str, name: str, work, **kwargs) -> jobs.Job:
    kwargs.setdefault("show_last_line", step in TELLING)
    return jobs.Job(f"{step}: {name}", work, **kwargs)


def host_default() -> interpreters.Interpreter:
    """The default interpreter, python3 as the caller finds it."""
    return interpreters.host_python("python3")


# --- the packages ------------------------------------------------------------


def packages() -> None:
    """Everything the steps need from Debian, at once (so that steps side
    by side never wait on each other's apt), then the Latin-1 locale: the
    locales package rebuilds the locale archive when it is installed."""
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


# --- the graph -----------------------------------------------------------


def graph(run: Run) -> list[jobs.Job]:
    m = run.matrix
    every = m.interpreters()
    testers = plan.testers(every)
    planned = plan.builds(every)
    default = host_default()
    all_jobs: list[jobs.Job] = []

    sdist = release.sdist_job(os.path.join(run.work, "sdist"))
    wheel_jobs = {
        b: release.wheel_job(
            b, sdist, run.out, run.work, True, m.needs(b.interp)
        )
        for b in planned
    }
    for job in wheel_jobs.values():
        job.name = "wheels: " + job.name

    def own_wheel(interp) -> jobs.Job | None:
        for b, job in wheel_jobs.items():
            if b.kind != "stable-abi" and b.interp is interp:
                return job
        return None

    default_wheel = next(
        (
            wheel_jobs[b]
            for b in planned
            if b.kind == "per-version"
            and b.interp.place.name == "host"
            and b.interp.token == default.token
        ),
        None,
    )
    abi3_host = next(
        (
            wheel_jobs[b]
            for b in planned
            if b.kind == "stable-abi" and b.interp.place.name == "host"
        ),
        None,
    )

    if run.wants("platforms"):
        all_jobs += m.place_jobs.values()

    if run.wants("format"):
        all_jobs.append(in_step("format", "clang-format", format_job))
    if run.wants("docs"):
        all_jobs.append(
            in_step("docs", "the tables", lambda log: docs.check(log))
        )

    if run.wants("wheels"):
        all_jobs += [sdist, *wheel_jobs.values()]

    tests: list[jobs.Job] = []
    if run.wants("tests"):
        for interp in testers:
            for b, job in wheel_jobs.items():
                if plan.might_be_for(b, interp):
                    tests.append(
                        release.test_job(interp, job, m.needs(interp))
                    )
            own = own_wheel(interp)
            if own is not None and not interp.emulated and not interp.pypy:
                tests.append(
                    release.test_job(
                        interp,
                        own,
                        m.needs(interp),
                        env={"PYTHONMALLOC": "debug"},
                    )
                )
        for job in tests:
            job.name = "tests: " + job.name
        all_jobs += tests
        waiting = list(wheel_jobs.values())
        for interp in testers:
            if isinstance(interp.place, places.Host):
                choice = release.choice_job(interp, run.out, run.work)
                choice.name = "tests: " + choice.name
                choice.needs = waiting
                all_jobs.append(choice)
        all_jobs.append(
            in_step(
                "tests",
                "every interpreter tested at least one wheel",
                lambda log: each_tested(testers, tests, log),
                needs=tests,
            )
        )

    if run.wants("forms"):
        for interp in every:
            if interp.emulated or interp.pypy or interp.debug:
                continue
            forms = []
            if own_wheel(interp) is None:
                forms.append(())
            if interp.stable_abi and not any(
                b.kind == "stable-abi" and b.interp is interp for b in planned
            ):
                forms.append((build.ABI3_OPTION,))
            for options in forms:
                all_jobs.append(
                    form_job(interp, sdist, options, run.work, m.needs(interp))
                )

    if run.wants("debug"):
        for interp in every:
            if interp.debug and not interp.emulated:
                all_jobs += debug_jobs(
                    interp, sdist, run.work, m.needs(interp)
                )

    if run.wants("readme"):
        all_jobs.append(
            in_step(
                "readme",
                "the README's test command",
                lambda log: readme(run, log),
            )
        )

    def with_default(step, name, work, extra=()):
        needs = [j for j in (default_wheel, *extra) if j is not None]
        job = in_step(step, name, work, needs=needs)
        all_jobs.append(job)
        return job

    if default_wheel is not None:
        if run.wants("fs"):
            with_default(
                "fs",
                "the file-system matrix",
                lambda log: log.run(
                    [
                        os.path.join(table.TOOLS, "fs-matrix"),
                        "--wheel",
                        default_wheel.result,
                        default.command,
                    ]
                ),
            )
        if run.wants("soak"):
            with_default(
                "soak",
                "200,000 calls",
                lambda log: suite.run(
                    default,
                    log,
                    wheel=default_wheel.result,
                    script=["tests/soak.py", "--calls", "200000"],
                ),
            )
        if run.wants("leaks"):
            with_default(
                "leaks",
                "the leak check",
                lambda log: suite.run(
                    default,
                    log,
                    wheel=default_wheel.result,
                    script=["tests/leakcheck.py"],
                ),
            )
        if run.wants("style"):
            with_default(
                "style",
                "stubtest and mypy",
                lambda log: typing_checks(default, default_wheel.result, log),
            )
        if run.wants("example"):
            with_default(
                "example",
                "traced",
                lambda log: traced_example(
                    default, default_wheel.result, run.work, log
                ),
            )
        if run.wants("fuzz"):
            with_default(
                "fuzz",
                "guided, 60 s",
                lambda log: log.say(
                    sanitizers.fuzz(
                        default,
                        sdist.result,
                        60,
                        os.path.join(run.work, "fuzz"),
                        run.work,
                        log,
                        wheel=default_wheel.result,
                    )
                ),
                extra=[sdist],
            )
        if run.wants("bench") and abi3_host is not None:
            with_default(
                "bench",
                "quick",
                lambda log: bench(
                    default,
                    default_wheel.result,
                    abi3_host.result,
                    run.work,
                    log,
                ),
                extra=[abi3_host],
            )
    if run.wants("style"):
        all_jobs.append(in_step("style", "ruff", ruff))
    if run.wants("sanitizers"):
        all_jobs.append(
            in_step(
                "sanitizers",
                "ASan + UBSan build and the suite",
                lambda log: sanitizers.run_sanitizers(
                    default, sdist.result, run.work, log
                ),
                needs=[sdist],
            )
        )
    if run.wants("windows"):
        all_jobs.append(
            in_step(
                "windows",
                "the module's Windows form, compiled and linked",
                lambda log: windows.check(
                    tempfile.mkdtemp(prefix="windows-", dir=run.work), log
                ),
            )
        )
        all_jobs.append(
            in_step(
                "windows",
                "tools/windows-check",
                lambda log: log.run(
                    [os.path.join(table.TOOLS, "windows-check")]
                ),
            )
        )

    release_job = None
    if run.wants("release"):
        release_job = in_step(
            "release",
            "the files",
            lambda log: release_files(run.out, sdist.result, log),
            needs=list(wheel_jobs.values()),
        )
        all_jobs.append(release_job)
    if run.wants("reproducible"):
        # One native build, and one under emulation where there is one.
        again = [b for b in planned if b.label == f"host:{default.token}"]
        again += [
            b for b in planned if b.interp.emulated and b.kind == "stable-abi"
        ][:1]
        all_jobs.append(
            in_step(
                "reproducible",
                ", ".join(b.label for b in again) + " again",
                lambda log: reproducible(run, again, log),
                needs=[release_job]
                if release_job
                else list(wheel_jobs.values()),
                priority=release.EMULATED + release.BUILD,
            )
        )
    return all_jobs


def each_tested(testers, tests, log) -> None:
    tested = {}
    for job in tests:
        if job.result:
            tested.setdefault(job.subject, []).append(job.result)
    missing = [i.label for i in testers if i not in tested]
    if missing:
        raise jobs.Failed("no wheel was for " + ", ".join(missing))
    log.say(
        f"{sum(len(v) for v in tested.values())} wheel installations tested"
    )


def format_job(log: jobs.Log) -> None:
    sources = sorted(
        os.path.join(table.ROOT, d, n)
        for d in ("module", "tests/layer")
        for n in os.listdir(os.path.join(table.ROOT, d))
        if n.endswith((".cpp", ".h"))
    )
    log.run(["clang-format", "--dry-run", "--Werror", *sources])


def form_job(interp, sdist, options, work, needs) -> jobs.Job:
    what = "stable-ABI" if options else "full-API"

    def work_(log):
        out = tempfile.mkdtemp(prefix="form-", dir=work)
        try:
            build.build(
                interp,
                sdist.result,
                out,
                log,
                form="module",
                options=options,
                werror=True,
            )
        finally:
            shutil.rmtree(out, ignore_errors=True)

    return in_step(
        "forms",
        f"the {what} module with {interp.label}, warnings as errors",
        work_,
        needs=[sdist, *needs],
        priority=release.priority(interp.place, True),
    )


def debug_jobs(interp, sdist, work, needs) -> list[jobs.Job]:
    """Each form with C asserts on, then the suite and the leak check.  The
    stable-ABI form is built with meson itself: meson-python takes the
    interpreter's second extension suffix for the stable ABI's, and
    Debian's debug builds list their release suffix there.  It is
    installed as fsclobber.abi3.so, which these interpreters load."""
    made = []
    for what, form, options, name in (
        ("full-API wheel", "wheel", ("-Db_ndebug=false",), ""),
        (
            "stable-ABI module",
            "module",
            (build.ABI3_OPTION, "-Db_ndebug=false"),
            "fsclobber.abi3.so",
        ),
    ):
        out = os.path.join(work, f"debug-{interp.token}-{form}")

        def make(log, out=out, form=form, options=options, name=name):
            path = build.build(
                interp,
                sdist.result,
                out,
                log,
                form=form,
                options=options,
                werror=True,
                name=name,
            )
            return path if form == "wheel" else out

        built = in_step(
            "debug",
            f"the {what} with {interp.label}, C asserts on",
            make,
            needs=[sdist, *needs],
            priority=release.priority(interp.place, True),
        )
        made.append(built)
        for check, script in (
            ("the suite", None),
            ("the leak check", ["tests/leakcheck.py"]),
        ):

            def test(log, built=built, form=form, script=script):
                kind = (
                    {"wheel": built.result}
                    if form == "wheel"
                    else {"module": built.result}
                )
                suite.run(interp, log, script=script, **kind)

            made.append(
                in_step(
                    "debug",
                    f"{check} on {interp.label}, {what}",
                    test,
                    needs=[built],
                    priority=release.priority(interp.place),
                    show_last_line=True,
                )
            )
    return made


def readme(run: Run, log: jobs.Log) -> None:
    """The README's test command, as a stranger runs it."""
    command = readme_command()
    if run.readme_test is not None and run.readme_test != command:
        raise jobs.Failed(
            f"the README's test command is now {command!r}, .ci/run says "
            f"{run.readme_test!r}"
        )
    venv = os.path.join(run.work, "readme")
    log.run([host_default().command, "-m", "venv", venv])
    tmp = tempfile.mkdtemp(prefix="readme-", dir=run.work)
    env = dict(
        os.environ,
        VIRTUAL_ENV=venv,
        TMPDIR=tmp,
        PATH=os.path.join(venv, "bin")
        + os.pathsep
        + os.environ.get("FSCLOBBER_CALLER_PATH", os.environ["PATH"]),
    )
    log.run(["bash", "-c", command], env=env, cwd=table.ROOT)


def readme_command() -> str:
    text = open(os.path.join(table.ROOT, "README.md"), encoding="utf-8").read()
    section = text.split("\n## Tests\n", 1)[1]
    m = re.search(r"```sh\n(.*?)\n```", section, re.S)
    if not m:
        raise jobs.Failed("no test command in the README's Tests section")
    return m[1].strip()


def ruff(log: jobs.Log) -> None:
    log.run(
        [sys.executable, "-m", "ruff", "format", "--check", "."],
        cwd=table.ROOT,
    )
    log.run([sys.executable, "-m", "ruff", "check", "."], cwd=table.ROOT)


def typing_checks(interp, wheel, log) -> None:
    requirements = environments.pinned(
        ["mypy"], environments.minor(interp, log)
    )
    suite.run(
        interp,
        log,
        wheel=wheel,
        requirements=requirements,
        python_args=["-m", "mypy.stubtest", "fsclobber"],
    )
    suite.run(
        interp,
        log,
        wheel=wheel,
        requirements=requirements,
        python_args=[
            "-m",
            "mypy",
            "--strict",
            "--warn-unused-ignores",
            "--no-incremental",
            "--cache-dir=/dev/null",
            os.path.join(table.ROOT, "tests", "typing", "calls.py"),
        ],
    )


def traced_example(interp, wheel, work, log) -> None:
    trace = os.path.join(
        tempfile.mkdtemp(prefix="trace-", dir=work), "example.trace"
    )
    suite.run(
        interp,
        log,
        wheel=wheel,
        prefix=[
            "strace",
            "-f",
            "-y",
            "-qq",
            "-e",
            "trace=rename,renameat,renameat2,fsync",
            "-o",
            trace,
        ],
        script=["examples/atomic_save.py"],
    )
    calls = []  # successful calls, in order: (name, argument text)
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"(?:\d+ +)?(\w+)\((.*)\) += 0$", line.strip())
            if m:
                calls.append(m.groups())
    renames = [
        i for i, (name, _) in enumerate(calls) if name.startswith("rename")
    ]
    if not renames:
        raise jobs.Failed("the trace shows no rename")
    for i in renames:
        directory = os.path.dirname(re.findall(r'"([^"]*)"', calls[i][1])[-1])
        name, arg = calls[i + 1] if i + 1 < len(calls) else ("", "")
        if not (name == "fsync" and arg.endswith(f"<{directory}>")):
            raise jobs.Failed(
                f"a rename not followed by a flush of {directory}: "
                f"{calls[i : i + 2]}"
            )
    log.say(
        f"{len(renames)} renames, each followed by an fsync of its directory"
    )


def bench(interp, wheel, abi3_wheel, work, log) -> None:
    abi3 = tempfile.mkdtemp(prefix="abi3-", dir=work)
    log.run(
        [
            interp.command,
            "-m",
            "pip",
            "install",
            "-q",
            "--no-deps",
            "--target",
            abi3,
            abi3_wheel,
        ]
    )
    disk = tempfile.mkdtemp(prefix="bench-disk-", dir=work)
    suite.run(
        interp,
        log,
        wheel=wheel,
        script=["bench/bench.py", "--quick", "--disk", disk, "--abi3", abi3],
    )


def release_files(out: str, sdist: str, log: jobs.Log) -> None:
    with tarfile.open(sdist) as tar:
        debris = [
            n
            for n in tar.getnames()
            if re.search(
                r"\.(so|o|pyc)$|/build/|\.mesonpy|__pycache__|\.egg-info", n
            )
        ]
    if debris:
        raise jobs.Failed(f"build debris in the sdist: {debris}")
    names = sorted(os.listdir(out))
    strays = [
        n
        for n in names
        if not re.fullmatch(r"fsclobber-[0-9.]+\.tar\.gz|fsclobber-.*\.whl", n)
    ]
    if strays:
        raise jobs.Failed(
            f"more than the sdist and the wheels in {out}: {strays}"
        )
    files.copy_atomic(sdist, os.path.join(out, os.path.basename(sdist)))
    release.checksums(out)
    listed = {}
    with open(os.path.join(out, "SHA256SUMS"), encoding="utf-8") as f:
        for line in f:
            digest, name = line.split()
            listed[name] = digest
    for name in os.listdir(out):
        if name == "SHA256SUMS":
            continue
        if name not in listed:
            raise jobs.Failed(f"SHA256SUMS does not list {name}")
    for name in sorted(os.listdir(out)):
        log.say(name)


def reproducible(run: Run, builds: list[plan.Build], log: jobs.Log) -> None:
    """The sdist and the wheels of builds made again from a fresh sdist,
    compared byte for byte with the release files."""
    again = tempfile.mkdtemp(prefix="again-", dir=run.work)
    sdist = build.sdist(tempfile.mkdtemp(prefix="sdist-", dir=run.work), log)
    made = [sdist]
    for b in builds:
        raw = tempfile.mkdtemp(prefix="raw-", dir=run.work)
        wheel = build.build(
            b.interp, sdist, raw, log, options=b.options, werror=True
        )
        made.append(audit.keep(wheel, b.interp, again, log))
    for path in made:
        name = os.path.basename(path)
        original = os.path.join(run.out, name)
        if not os.path.exists(original):
            raise jobs.Failed(f"{name} is not among the release files")
        if not filecmp.cmp(path, original, shallow=False):
            raise jobs.Failed(f"{name} built again is not the same")
        log.say(f"the same: {name}")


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
    unknown = only - set(STEPS)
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
    if not only or "packages" in only:
        print("=== packages")
        packages()
    print("=== the platforms")
    matrix = release.Matrix.here(args.no_emulation)
    work = tempfile.mkdtemp(prefix="fsclobber-ci-")
    try:
        out = args.keep or os.path.join(work, "wheels")
        os.makedirs(out, exist_ok=True)
        run = Run(work, out, matrix, only, args.readme_test)
        print("=== everything else, side by side")
        ok = jobs.run_all(graph(run), log_dir=work)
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
