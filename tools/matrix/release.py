"""The release files: every wheel of the table from one sdist of the tree
(tools/wheels), and every wheel tested on every interpreter it is for
(tools/test-wheels), as jobs that continuous integration runs too."""

from __future__ import annotations

import hashlib
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass, field

from . import (
    audit,
    build,
    chroots,
    files,
    interpreters,
    jobs,
    places,
    plan,
    suite,
    table,
)

# Higher runs first among the jobs that are ready: work under emulation is
# the slowest, so it starts first and does not come last; a build before
# the tests that wait for it.
EMULATED, NATIVE_CHROOT, HOST = 20, 10, 0
BUILD = 5


def priority(place: places.Place, is_build: bool = False) -> int:
    if place.emulated:
        base = EMULATED
    elif isinstance(place, chroots.Chroot):
        base = NATIVE_CHROOT
    else:
        base = HOST
    return base + (BUILD if is_build else 0)


@dataclass
class Matrix:
    """The platforms of one run that can be used here, and the jobs that
    make their chroots."""

    no_emulation: bool = False
    platforms: list[table.Platform] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    place_jobs: dict[str, jobs.Job] = field(default_factory=dict)

    @classmethod
    def here(
        cls, no_emulation: bool = False, out=None, kinds=None
    ) -> "Matrix":
        """Every platform this machine can use, saying on out (standard
        error) in one line why each other one is left out.  A chroot or an
        interpreter built from source is made by a job of its own, which
        everything on it waits for."""
        out = out or sys.stderr
        m = cls(no_emulation)
        log = jobs.Log("can", direct=True)
        for platform in table.load().platforms:
            if no_emulation and not platform.arch.native:
                continue
            if kinds is not None and platform.kind not in kinds:
                continue
            if platform.kind != "host":
                place = plan.place_of(platform)
                why = place.cannot(log)
                if why:
                    line = (
                        f"skipping the interpreters of {platform.name}: {why}"
                    )
                    m.skipped.append(line)
                    print(f"--- {line}", file=out, flush=True)
                    continue
                what = "chroot" if platform.kind == "chroot" else "built"
                # An interpreter takes minutes to build, and what waits for
                # it is quick: it starts with the work under emulation.
                first = EMULATED + BUILD + 1
                m.place_jobs[platform.name] = jobs.Job(
                    f"{what} {platform.name}",
                    place.make,
                    priority=first
                    if platform.kind == "source"
                    else priority(place, True) + 1,
                    # A third of making a chroot is its download.
                    waits=platform.kind == "chroot",
                )
            m.platforms.append(platform)
        return m

    def interpreters(self) -> list[interpreters.Interpreter]:
        return plan.every_interpreter(self.platforms)

    def needs(self, interp: interpreters.Interpreter) -> list[jobs.Job]:
        job = self.place_jobs.get(interp.place.name)
        return [job] if job else []

    def make_chroots(self) -> bool:
        """Make every chroot and interpreter now, several at once."""
        return jobs.run_all(self.place_jobs.values())


def sdist_job(directory: str) -> jobs.Job:
    # Every build waits for it: it goes first.
    return jobs.Job(
        "sdist of the tree",
        lambda log: build.sdist(directory, log),
        priority=EMULATED + BUILD + 2,
    )


def wheel_job(
    b: plan.Build,
    sdist: jobs.Job,
    out: str,
    work: str,
    werror: bool,
    needs: list[jobs.Job],
) -> jobs.Job:
    """Build b from the sdist, check and repair the wheel, and put it in
    out."""
    what = "stable-ABI wheel" if b.kind == "stable-abi" else "wheel"

    def work_(log: jobs.Log) -> str:
        raw = tempfile.mkdtemp(prefix="raw-", dir=work)
        try:
            made = build.build(
                b.interp,
                sdist.result,
                raw,
                log,
                options=b.options,
                werror=werror,
            )
            return audit.keep(made, b.interp, out, log)
        finally:
            shutil.rmtree(raw, ignore_errors=True)

    return jobs.Job(
        f"{b.interp.label}: {what} from the sdist",
        work_,
        needs=[sdist, *needs],
        priority=priority(b.interp.place, True),
    )


def checksums(out: str) -> None:
    names = sorted(
        n for n in os.listdir(out) if n.endswith((".whl", ".tar.gz"))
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
    """tools/wheels: the sdist, the wheels and SHA256SUMS in out."""
    os.makedirs(out, exist_ok=True)
    out = os.path.realpath(out)
    m = Matrix.here(no_emulation)
    if not m.make_chroots():
        print("a chroot could not be made (its log is above)", file=sys.stderr)
        return 1
    planned = plan.builds(m.interpreters())
    if only is not None:
        planned = plan.only(planned, only)
    with tempfile.TemporaryDirectory(prefix="fsclobber-wheels-") as work:
        sdist = sdist_job(os.path.join(work, "sdist"))
        built = [
            wheel_job(b, sdist, out, work, werror, m.needs(b.interp))
            for b in planned
        ]
        if not jobs.run_all([sdist, *built]):
            print("a build failed (its log is above)", file=sys.stderr)
            return 1
        files.copy_atomic(
            sdist.result, os.path.join(out, os.path.basename(sdist.result))
        )
    checksums(out)
    print(f"--- in {out}:")
    for name in sorted(os.listdir(out)):
        print(name)
    return 0


def test_job(
    interp: interpreters.Interpreter,
    wheel: str | jobs.Job,
    needs: list[jobs.Job],
    env: dict[str, str] | None = None,
) -> jobs.Job:
    """The whole suite against one wheel (a file, or the result of a job)
    on interp.  A job's wheel that turns out not to be for interp is not
    tested, and the job's result says so (None)."""

    def work(log: jobs.Log):
        path = wheel.result if isinstance(wheel, jobs.Job) else wheel
        if not plan.wheels_for(interp, [path], log):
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
        priority=priority(interp.place),
        show_last_line=True,
        subject=interp,
    )


# Which module file pip installs from a directory of wheels, on one of
# this machine's interpreters: the file's name tells which wheel it was.
def choice_job(
    interp: interpreters.Interpreter, directory: str, work: str
) -> jobs.Job:
    """Given every wheel, pip takes interp's own; given all but its own
    (3.10 and later), the stable-ABI one."""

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
                log.run([interp.command, "-m", "venv", venv], quiet=True)
                log.run(
                    [
                        f"{venv}/bin/python",
                        "-m",
                        "pip",
                        "install",
                        "-q",
                        "--no-index",
                        "--find-links",
                        shelf,
                        "fsclobber",
                    ]
                )
                name = log.run(
                    [
                        f"{venv}/bin/python",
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
    is for, and pip's choice among them."""
    directory = os.path.realpath(directory)
    wheels_here = sorted(
        os.path.join(directory, n)
        for n in os.listdir(directory)
        if n.endswith(".whl")
    )
    m = Matrix.here(no_emulation)
    if not m.make_chroots():
        print("a chroot could not be made (its log is above)", file=sys.stderr)
        return 1
    found = plan.testers(m.interpreters())
    log = jobs.Log("plan", direct=True)
    runs = []
    for interp in found:
        chosen = plan.wheels_for(interp, wheels_here, log)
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
            for i in found
            if isinstance(i.place, places.Host)
        ]
        if not jobs.run_all(runs + choices):
            print(
                "a wheel failed its tests (the output is above)",
                file=sys.stderr,
            )
            return 1
    print(f"--- tested: {len(runs)} wheel installations")
    return 0
