"""The release files: every wheel of the table from one sdist of the tree
(tools/wheels), and every wheel tested on every interpreter it is for
(tools/test-wheels), as jobs that continuous integration runs too."""

from __future__ import annotations

import hashlib
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass

from . import (
    audit,
    build,
    buildinfo,
    cross,
    derive,
    files,
    jobs,
    probe,
    requirements,
    suite,
    table,
)


@dataclass
class Matrix:
    """What one run does here: the plan, the places this machine can use,
    their interpreters, and the jobs that make the places."""

    t: table.Table
    plan: derive.Plan
    here: probe.Here
    found: list[probe.Interpreter]
    place_jobs: dict[str, jobs.Job]

    @classmethod
    def of(
        cls,
        t: table.Table,
        plan: derive.Plan,
        *,
        no_emulation: bool = False,
    ) -> Matrix:
        """The plan as this machine can carry it out: each place it can
        use, made by a job of its own that everything there waits for."""
        here = probe.here(t, plan, no_emulation=no_emulation)
        log = jobs.Log("plan", direct=True)
        made = {}
        for name, place in here.places.items():
            if not place.made_by_job:
                continue
            made[name] = jobs.Job(
                f"make {name}",
                place.make,
                priority=jobs.priority("make first")
                if place.make_first
                else jobs.priority("make", place.rank),
                waits=place.make_waits,
            )
        for name, job in made.items():
            job.needs += [
                made[other]
                for other in here.places[name].made_after()
                if other in made
            ]
        return cls(t, plan, here, here.interpreters(log), made)

    @property
    def skipped(self) -> list[str]:
        return self.here.skipped

    def needs(self, interp: probe.Interpreter) -> list[jobs.Job]:
        job = self.place_jobs.get(interp.place.name)
        return [job] if job else []

    def interpreter(
        self, platform: str, token: str
    ) -> probe.Interpreter | None:
        return self.here.interpreter(self.found, platform, token)

    def builds(
        self,
    ) -> list[tuple[derive.Build, probe.Interpreter, probe.Interpreter]]:
        """The plan's builds whose interpreter is here: each with the
        interpreter that runs its build (this machine's of the same version,
        for a cross build) and the one it is for."""
        out = []
        host = self.t.host().name
        for b in self.plan.builds:
            target = self.interpreter(b.platform.name, b.token)
            if target is None:
                continue
            builder = target
            if b.cross:
                builder = (
                    self.interpreter(host, derive.builder_token(b.token))
                    or target
                )
            out.append((b, builder, target))
        return out

    def testers(self) -> list[probe.Interpreter]:
        return [
            i
            for t in self.plan.testers
            if (i := self.interpreter(t.platform.name, t.token)) is not None
        ]

    def make_places(self) -> bool:
        """Make every place now, several at once."""
        return jobs.run_all(self.place_jobs.values())


def sdist_job(work: str) -> jobs.Job:
    """The sdist of the tree, in work/sdist, with its record for
    BUILDINFO.  Every build waits for it: it goes first."""

    def make(log: jobs.Log) -> str:
        made = build.sdist(os.path.join(work, "sdist"), log)
        buildinfo.keep(work, made, buildinfo.of_sdist(log))
        return made

    return jobs.Job("sdist of the tree", make, priority=jobs.priority("sdist"))


def make_wheel(
    b: derive.Build,
    builder: probe.Interpreter,
    target: probe.Interpreter,
    sdist: str,
    out: str,
    work: str,
    werror: bool,
    log: jobs.Log,
) -> str:
    """Build b from the sdist, with builder's build (cross-compiled for
    target's place when they differ), repair and check the wheel as
    target's, check that it is the wheel the plan promised, and put it in
    out, with its record for BUILDINFO in work; its path there."""
    raw = tempfile.mkdtemp(prefix="raw-", dir=work)
    output: list[str] = []
    try:
        env: dict[str, str] = {}
        options = build.options(b)
        if builder is not target:
            env, extra = cross.setup(
                target.place, b.token, os.path.join(raw, "cross"), log
            )
            options += extra
        made = build.build(
            builder,
            sdist,
            os.path.join(raw, "wheel"),
            log,
            options=options,
            werror=werror,
            env=env,
            output=output,
        )
        kept = audit.keep(made, target, out, log)
    finally:
        shutil.rmtree(raw, ignore_errors=True)
    if not b.matches(audit.tags(kept)):
        raise jobs.Failed(
            f"{b.label} promised a {b.tag} wheel for {b.arch.wheel} "
            f"({b.libc}), and built {os.path.basename(kept)}"
        )
    buildinfo.keep(
        work, kept, buildinfo.of_wheel(builder, target, output[0], log)
    )
    return kept


def wheel_job(
    b: derive.Build,
    builder: probe.Interpreter,
    target: probe.Interpreter,
    sdist: jobs.Job,
    out: str,
    work: str,
    werror: bool,
    needs: list[jobs.Job],
) -> jobs.Job:
    """The job that makes b's wheel (make_wheel) once the sdist and the
    places are made."""
    what = "stable-ABI wheel" if b.kind == "stable-abi" else "wheel"
    how = ", cross-compiled" if builder is not target else ""
    return jobs.Job(
        f"{target.label}: {what} from the sdist{how}",
        lambda log: make_wheel(
            b, builder, target, sdist.result, out, work, werror, log
        ),
        needs=[sdist, *needs],
        priority=jobs.priority("build", target.place.rank),
    )


def finish(out: str, sdist: str, work: str) -> None:
    """The release directory made whole: the sdist beside the wheels,
    BUILDINFO of every file, and SHA256SUMS of them all."""
    files.copy_atomic(sdist, os.path.join(out, os.path.basename(sdist)))
    buildinfo.write(out, work)
    checksums(out)


def checksums(out: str) -> None:
    names = sorted(
        n
        for n in os.listdir(out)
        if n.endswith((".whl", ".tar.gz")) or n == buildinfo.NAME
    )
    lines = []
    for name in names:
        with open(os.path.join(out, name), "rb") as f:
            lines.append(f"{hashlib.sha256(f.read()).hexdigest()}  {name}\n")
    files.write_atomic(os.path.join(out, "SHA256SUMS"), "".join(lines))


def wheels(
    out: str,
    *,
    no_emulation: bool = False,
    werror: bool = False,
    only: list[str] | None = None,
) -> int:
    """tools/wheels: the sdist, the wheels and SHA256SUMS in out.  With
    only, just those builds, and only the places they need are made."""
    os.makedirs(out, exist_ok=True)
    out = os.path.realpath(out)
    t = table.load()
    plan = derive.plan(t)
    if only is not None:
        plan = plan.only(only)
    m = Matrix.of(t, plan, no_emulation=no_emulation)
    planned = m.builds()
    if only is not None and len(planned) != len(plan.builds):
        missing = {b.label for b in plan.builds} - {
            b.label for b, _, _ in planned
        }
        print(
            f"tools/wheels: {' '.join(sorted(missing))} cannot be built here",
            file=sys.stderr,
        )
        return 1
    with tempfile.TemporaryDirectory(prefix="fsclobber-wheels-") as work:
        sdist = sdist_job(work)
        built = [
            wheel_job(
                b,
                builder,
                target,
                sdist,
                out,
                work,
                werror,
                m.needs(target) + m.needs(builder),
            )
            for b, builder, target in planned
        ]
        if not jobs.run_all([sdist, *built]):
            print("a build failed (its log is above)", file=sys.stderr)
            return 1
        finish(out, sdist.result, work)
    print(f"--- in {out}:")
    for name in sorted(os.listdir(out)):
        print(name)
    return 0


def wheels_for(
    interp: probe.Interpreter, wheels: list[str], log: jobs.Log
) -> list[str]:
    """The wheels among those that are for interp, as the plan ranks them
    (derive.Tester.rank): its own, and the stable-ABI one of its
    architecture that it loads."""
    tester = derive.Tester(interp.place.platform, interp.token)
    pypy_tag = interp.tag(log) if interp.pypy else None
    own: list[str] = []
    abi3: list[str] = []
    for wheel in sorted(wheels):
        if tester.rank(audit.tags(wheel), pypy_tag) is not None:
            (abi3 if audit.is_abi3(wheel) else own).append(wheel)
    return own + abi3


def test_job(
    interp: probe.Interpreter,
    wheel: str | jobs.Job,
    needs: list[jobs.Job],
    env: dict[str, str] | None = None,
) -> jobs.Job:
    """The whole suite against one wheel (a file, or the result of a job)
    on interp.  A job's wheel that turns out not to be for interp is not
    tested, and the job's result says so (None)."""

    def work(log: jobs.Log) -> str | None:
        path = wheel.result if isinstance(wheel, jobs.Job) else wheel
        if not wheels_for(interp, [path], log):
            log.say(f"{os.path.basename(path)} is not for {interp.label}")
            return None
        suite.run(interp, log, wheel=path, env=env)
        return path

    name = os.path.basename(wheel) if isinstance(wheel, str) else wheel.name
    extra = "".join(f" {k}={v}" for k, v in (env or {}).items())
    return jobs.Job(
        f"the suite on {interp.label}{extra}, against {name}",
        work,
        needs=needs + ([wheel] if isinstance(wheel, jobs.Job) else []),
        priority=jobs.priority("test", interp.place.rank),
        show_last_line=True,
        subject=interp,
    )


def choice_checked(interp: probe.Interpreter) -> bool:
    """Whether pip's choice of wheel is tried on interp: on this
    machine's own interpreters, not those run under emulation, where two
    fresh environments with pip in them cost minutes of CPU for a ranking
    that the plan works out with packaging.tags from the same tags."""
    return interp.place.runs_here and not interp.emulated


def choice_job(
    interp: probe.Interpreter, directory: str, work: str
) -> jobs.Job:
    """Which module file pip installs from a directory of wheels, on one of
    this machine's interpreters (the file's name tells which wheel it
    was): given every wheel, interp's own; given all but its own (3.10 and
    later), the stable-ABI one."""

    def work_(log: jobs.Log) -> None:
        tag = interp.tag(log)
        # The module file's name: fsclobber.cpython-313-..., or -313t-
        # for a free-threaded build.
        own_file = "fsclobber.cpython-" + tag.split("-")[1].removeprefix("cp")
        offers = ["all"] + (["others"] if interp.stable_abi else [])
        for offer in offers:
            base = tempfile.mkdtemp(prefix="choice-", dir=work)
            try:
                shelf = os.path.join(base, "offer")
                os.mkdir(shelf)
                expected = own_file + "-"
                for name in os.listdir(directory):
                    if not name.endswith(".whl"):
                        continue
                    own = any(
                        f"{t.interpreter}-{t.abi}" == tag
                        for t in audit.tags(name)
                    )
                    if offer == "others" and own:
                        continue
                    shutil.copy(os.path.join(directory, name), shelf)
                if offer == "others":
                    expected = "fsclobber.abi3.so"
                venv = os.path.join(base, "venv")
                python = f"{venv}/bin/python"
                interp.place.run(
                    log, [interp.command, "-m", "venv", venv], quiet=True
                )
                interp.place.run(
                    log,
                    requirements.pip_install(
                        python, ["fsclobber"], index=shelf
                    ),
                )
                name = interp.place.run(
                    log,
                    [
                        python,
                        "-c",
                        "import fsclobber, os; "
                        "print(os.path.basename(fsclobber.__file__))",
                    ],
                    capture=True,
                    cwd=base,
                ).stdout.strip()
                if not name.startswith(expected):
                    raise jobs.Failed(
                        f"{tag}, offered {offer}: pip installed {name}, "
                        f"expected {expected}"
                    )
                what = (
                    "every wheel"
                    if offer == "all"
                    else "every wheel but its own"
                )
                log.say(f"{tag}, offered {what}: pip installed {name}")
            finally:
                shutil.rmtree(base, ignore_errors=True)

    return jobs.Job(
        f"pip's choice of wheel on {interp.label}", work_, show_last_line=True
    )


def test_wheels(directory: str, *, no_emulation: bool = False) -> int:
    """tools/test-wheels: every wheel in directory on every interpreter it
    is for, and pip's choice among them on this machine's own."""
    directory = os.path.realpath(directory)
    wheels_here = sorted(
        os.path.join(directory, n)
        for n in os.listdir(directory)
        if n.endswith(".whl")
    )
    # Only wheels whose making is on record, as they were made.
    buildinfo.check(directory, wheels_here)
    t = table.load()
    plan = derive.plan(t)
    m = Matrix.of(t, plan, no_emulation=no_emulation)
    if not m.make_places():
        print("a place could not be made (its log is above)", file=sys.stderr)
        return 1
    log = jobs.Log("plan", direct=True)
    runs = []
    testers = m.testers()
    for interp in testers:
        chosen = wheels_for(interp, wheels_here, log)
        if not chosen:
            print(
                f"no wheel in {directory} for {interp.tag(log)} on "
                f"{interp.label}",
                file=sys.stderr,
            )
            return 1
        runs += [test_job(interp, wheel, []) for wheel in chosen]
    with tempfile.TemporaryDirectory(prefix="fsclobber-choice-") as work:
        choices = [
            choice_job(i, directory, work)
            for i in testers
            if choice_checked(i)
        ]
        if not jobs.run_all(runs + choices):
            print(
                "a wheel failed its tests (the output is above)",
                file=sys.stderr,
            )
            return 1
    print(f"--- tested: {len(runs)} wheel installations")
    return 0
