"""An interpreter of a place, as an object that does its own work: it says
what it is (its version, its wheels' tags, its requirement markers), makes
its environments, installs into them, builds the module and runs the
suite.  What it does follows from its place's record (Traits), never from
which kind of place it is.
"""

from __future__ import annotations

import glob
import hashlib
import json
import os
import shutil
import subprocess
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Unpack

from packaging.version import Version

from . import build, environments, files, jobs, requirements, suite, table
from .places.base import CrossTarget, How, Place, this_machines_python

# What an interpreter says of itself: its version, its implementation, the
# interpreter and ABI parts of its wheels' tags, and the values of the
# requirement markers that pick its lines of a lock (those of PEP 508 but
# the kernel's release and version, which no lock's marker reads and which
# would make its environments anew on each kernel).
DESCRIBE = r"""
import json, os, platform, sys, sysconfig
i = sys.implementation.version
implementation_version = "%d.%d.%d" % i[:3] + (
    "" if i.releaselevel == "final" else i.releaselevel[0] + str(i.serial)
)
v = "%d%d" % sys.version_info[:2]
if sys.implementation.name == "pypy":
    soabi = sysconfig.get_config_var("SOABI")  # pypy311-pp73-x86_64-linux-gnu
    interpreter, abi = "pp" + v, "_".join(soabi.split("-")[:2])
else:
    interpreter, abi = "cp" + v, "cp" + v + sys.abiflags
print(json.dumps({
    "version": platform.python_version(),
    "minor": "%d.%d" % sys.version_info[:2],
    "implementation": sys.implementation.name,
    "pypy": ".".join(map(str, getattr(sys, "pypy_version_info", ())[:3])),
    "interpreter": interpreter,
    "abi": abi,
    "markers": {
        "implementation_name": sys.implementation.name,
        "implementation_version": implementation_version,
        "os_name": os.name,
        "platform_machine": platform.machine(),
        "platform_python_implementation": platform.python_implementation(),
        "platform_system": platform.system(),
        "python_full_version": platform.python_version(),
        "python_version": "%d.%d" % sys.version_info[:2],
        "sys_platform": sys.platform,
    },
}))
"""


@dataclass(eq=False)
class Interpreter:
    place: Place
    token: str  # "3.11", "3.14-dbg", "pypy3", as the table names it
    command: str  # how it is started there
    _described: dict[str, Any] | None = field(default=None, repr=False)

    # --- what it is ---------------------------------------------------------

    @property
    def label(self) -> str:
        return f"{self.token} ({self.place.name}, {self.place.arch.wheel})"

    @property
    def where(self) -> str:
        """The platform it belongs to, by name."""
        return self.place.name

    @property
    def platform(self) -> table.Platform:
        return self.place.platform

    @property
    def debug(self) -> bool:
        return table.is_debug(self.token)

    @property
    def pypy(self) -> bool:
        return table.is_pypy(self.token)

    @property
    def free_threaded(self) -> bool:
        return table.is_free_threaded(self.token)

    def _priority(self) -> list[str]:
        """What runs this interpreter's tests before the others' when they
        share the CPUs.  A free-threaded 3.13 yields the CPU about forty
        times each time it closes a buffered file (the close holds the
        file's lock and its flush asks for it again, which spins with
        sched_yield before it parks); beside busy jobs each yield waits
        out a time slice, and the saves that the suite hammers with a
        watcher spinning beside them take minutes instead of a second.
        A higher priority than its neighbours' gives the slices back.
        Only root may raise it: for another user, nice says so and runs
        the command as it is."""
        return ["nice", "-n", "-15"] if self.free_threaded else []

    @property
    def musl(self) -> bool:
        return self.place.libc == "musl"

    @property
    def stable_abi(self) -> bool:
        return table.has_stable_abi(self.token)

    @property
    def emulated(self) -> bool:
        return self.place.emulated

    @property
    def speed(self) -> int:
        """How slow its work is, as the job pool orders it (jobs.SPEED)."""
        return self.place.traits.speed

    @property
    def runs_here(self) -> bool:
        """Whether it runs on this machine as it is, seeing its paths."""
        return self.place.traits.runs_here

    @property
    def libc_name(self) -> str:
        """The only library a wheel's module may need."""
        return self.place.libc_name()

    @property
    def libc_dir(self) -> str | None:
        return self.place.traits.libc_dir

    @property
    def build_env(self) -> dict[str, str]:
        """What a build of the module with it needs besides."""
        return self.place.traits.build_env

    def describe(self, log: jobs.Log) -> dict[str, Any]:
        """What the interpreter says of itself, asked once.  Where the
        place keeps answers, it is kept there (so that it goes when the
        place is made again), written through a name of its own."""
        if self._described is not None:
            return self._described
        keep = self.place.answers(self.token)
        text = files.read(keep) if keep else None
        # An answer kept by an older version of this says less.
        if text is None or '"markers"' not in text:
            text = self.run(
                log, [self.command, "-c", DESCRIBE], capture=True, quiet=True
            ).stdout
            if keep:
                files.write_atomic(keep, text)
        described: dict[str, Any] = json.loads(text)
        self._described = described
        return described

    def markers(self, log: jobs.Log) -> dict[str, str]:
        """The values of requirement markers for it."""
        found: dict[str, str] = self.describe(log)["markers"]
        return found

    def tag(self, log: jobs.Log) -> str:
        """The interpreter and ABI parts of its wheels' tags, such as
        cp311-cp311 or pp311-pypy311_pp73."""
        d = self.describe(log)
        return f"{d['interpreter']}-{d['abi']}"

    def minor(self, log: jobs.Log) -> str:
        """Its version without the patch release: "3.11"."""
        minor: str = self.describe(log)["minor"]
        return minor

    def is_its_version(self, log: jobs.Log) -> bool:
        """Whether it is the version the table names it by (asked where
        the place's commands are guessed)."""
        try:
            return self.minor(log) == self.token
        except (jobs.Failed, json.JSONDecodeError, OSError):
            return False

    def provenance(self, log: jobs.Log) -> dict[str, str]:
        """What a build for it is made with (Place.provenance)."""
        return self.place.provenance(self.token, log)

    def cross_target(self) -> CrossTarget | None:
        return self.place.cross_target(self.token)

    # --- running there ------------------------------------------------------

    def run(
        self, log: jobs.Log, argv: Sequence[str], **how: Unpack[How]
    ) -> subprocess.CompletedProcess[str]:
        """A command where it runs (Place.run)."""
        return self.place.run(log, argv, **how)

    def path(self, inner: str) -> str:
        """This machine's path for a path where it runs."""
        return self.place.path(inner)

    def mkdtemp(self, prefix: str, base: str | None = None) -> str:
        return self.place.mkdtemp(prefix, base)

    def remove(self, inner: str) -> None:
        self.place.remove(inner)

    # --- its environments ---------------------------------------------------

    def pins(self, lock: str, log: jobs.Log) -> list[str]:
        """The lines of a lock (requirements.LOCKS) it takes."""
        return environments.pins(lock, self.markers(log))

    def environment(
        self, purpose: str, wanted: list[str], log: jobs.Log
    ) -> str:
        """An environment holding the requirements wanted, made if there
        is none yet; its path where it runs."""
        place = self.place
        key = json.dumps(
            [environments.LAYOUT, self.command, self.describe(log), wanted]
        )
        digest = hashlib.sha256(key.encode()).hexdigest()[:12]
        inner = f"{place.environments()}/{purpose}-{self.token}-{digest}"
        stamp = self.path(inner) + ".made"
        if os.path.exists(stamp):
            return inner
        os.makedirs(self.path(place.environments()), exist_ok=True)
        with files.locked(self.path(inner) + ".lock"):
            if os.path.exists(stamp):
                return inner
            log.say(f"an environment for {purpose} of {self.label} at {inner}")
            self.make_environment(inner, wanted, log)
            if wanted and purpose == "test" and place.traits.host_pip:
                self.warm_up(inner, log)
            files.write_atomic(stamp, json.dumps(wanted) + "\n")
        return inner

    def pinned(self, lock: str, log: jobs.Log) -> str:
        """Its environment of a lock's pins (build, test, audit, ...)."""
        return self.environment(lock, self.pins(lock, log), log)

    def make_environment(
        self, inner: str, wanted: list[str], log: jobs.Log
    ) -> None:
        """A new environment at inner holding exactly the pins wanted
        (lines with their hashes), beside what the venv module puts there:
        the one way the tools' environments are made."""
        self.create(inner, log)
        if not wanted:
            return
        own = self.installed(inner)
        strays = set(own) - set(environments.VENV_OWN)
        if strays:
            raise jobs.Failed(
                f"python -m venv put {sorted(strays)} in {inner}"
            )
        # In the environment, named as the pip that installs sees it.
        listed = f"{inner}/fsclobber-pins.txt"
        files.write_atomic(self.path(listed), "\n".join(wanted) + "\n")
        named = self.path(listed) if self.place.traits.host_pip else listed
        self.install(inner, requirements.pinned_install(named), log)
        # pip installed exactly the pins, each at its version.
        has = {
            k: Version(v)
            for k, v in self.installed(inner).items()
            if k not in own
        }
        want = {
            requirements.name(pin): Version(pin.split("==", 1)[1])
            for pin in (line.split()[0] for line in wanted)
        }
        if has != want:
            raise jobs.Failed(
                f"{inner} holds {sorted(has.items())}, not its pins "
                f"{sorted(want.items())}"
            )

    def create(self, inner: str, log: jobs.Log) -> None:
        """A new, empty environment at inner: with its own pip, or none
        where this machine's installs into it."""
        files.remove_tree(self.path(inner))
        self.venv(inner, log, pip=not self.place.traits.host_pip)

    def venv(self, inner: str, log: jobs.Log, *, pip: bool = True) -> None:
        """python -m venv at inner, with a pip of its own or without,
        given a temporary directory of its own: the ensurepip of 3.8 and
        3.9 leaves a copy of pip's CA bundle in it, one each time."""
        tmp = self.mkdtemp("fsclobber-venv-")
        without = [] if pip else ["--without-pip"]
        try:
            self.run(
                log,
                [self.command, "-m", "venv", *without, inner],
                env={"TMPDIR": tmp},
            )
        finally:
            self.remove(tmp)

    def installed(self, inner: str) -> dict[str, str]:
        """The projects in the environment at inner, and their versions,
        as its site-packages lists them (what pip list shows)."""
        return environments.projects_in(self.site_packages(inner))

    def environment_at(
        self, inner: str, wanted: list[str], log: jobs.Log
    ) -> str:
        """An environment at a path the caller names (tools/chroot NAME
        venv), kept while its requirements stay the same and it still
        runs."""
        place = self.place
        want = " ".join(wanted) + "\n"
        stamp = self.path(inner) + "/.requirements"
        os.makedirs(self.path(place.environments()), exist_ok=True)
        with files.locked(self.path(place.environments()) + "/fixed.lock"):
            if files.read(stamp) == want:
                runs = self.run(
                    log,
                    [f"{inner}/bin/python", "-c", ""],
                    check=False,
                    quiet=True,
                )
                if runs.returncode == 0:
                    return inner
            log.say(f"{place.name}: an environment of {self.token} at {inner}")
            # The caller's own requirements, as given.
            self.create(inner, log)
            if wanted:
                self.install(inner, wanted, log)
            files.write_atomic(stamp, want)
        return inner

    def warm_up(self, inner: str, log: jobs.Log) -> None:
        """Byte-compile what a test run imports from the environment, once
        here, by collecting nothing: a run gets a copy of the environment,
        and under emulation compiling it afresh takes seconds each time.
        (Only what a run imports: compiling all of it takes twice as long,
        for pygments' thousand modules, which no run imports.)  A build
        environment needs none of this: it is not copied, so the
        interpreter's own byte-compiled files, written on first use,
        stay."""
        empty = self.mkdtemp("fsclobber-warm-up-")
        try:
            self.run(
                log,
                [
                    f"{inner}/bin/python",
                    "-m",
                    "pytest",
                    "--collect-only",
                    "-q",
                    "-p",
                    "no:cacheprovider",
                    empty,
                ],
                cwd=empty,
                check=False,
                quiet=True,
            )
        finally:
            self.remove(empty)

    def copy_environment(self, inner: str, prefix: str, log: jobs.Log) -> str:
        """A copy of the environment at inner, of this run's own.  It is
        run as python -m, so nothing in it depends on its own path."""
        new = self.mkdtemp(prefix, self.place.environments())
        log.run(
            ["cp", "-a", self.path(inner) + "/.", self.path(new)], quiet=True
        )
        return new

    def site_packages(self, inner: str) -> str:
        """The environment's site-packages, as this machine's path."""
        found = glob.glob(self.path(inner) + "/lib/*/site-packages")
        if not found:
            raise jobs.Failed(f"no environment at {inner} for {self.label}")
        return found[0]

    def install(self, inner: str, args: list[str], log: jobs.Log) -> None:
        """pip install args into the environment at inner (args naming
        files by this machine's paths): with its own pip, or where that
        cannot serve, with this machine's (host_pip)."""
        if self.place.traits.host_pip:
            self.host_pip(inner, args, log)
        else:
            self.run(
                log, requirements.pip_install(f"{inner}/bin/python", args)
            )

    def host_pip(self, inner: str, args: list[str], log: jobs.Log) -> None:
        """Install into an environment elsewhere (a chroot's, a musl
        interpreter's) with this machine's own pip, run natively.  pip
        picks wheels for this interpreter, architecture and C library (the
        place's platform tags), but evaluates requirement markers for the
        interpreter it runs on, so it runs on a CPython of this machine of
        the same minor version when there is one."""
        d = self.describe(log)
        version = self.minor(log)
        site = self.site_packages(inner)
        abis = [d["abi"], "none"] + (
            ["abi3"] if d["implementation"] == "cpython" else []
        )
        options = [
            "--no-compile",
            "--only-binary=:all:",
            "--implementation",
            d["interpreter"][:2],
            "--python-version",
            version,
            "--root-user-action=ignore",
        ]
        for abi in abis:
            options += ["--abi", abi]
        for platform in self.place.pip_platforms():
            options += ["--platform", platform]
        log.run(
            requirements.pip_install(
                this_machines_python(version), [*options, *args], target=site
            ),
            env=dict(os.environ, PIP_NO_INPUT="1"),
        )
        environments.move_scripts(site, inner, self.path(inner))

    # --- building -----------------------------------------------------------

    def build(
        self,
        sdist_path: str,
        out: str,
        log: jobs.Log,
        *,
        form: str = "wheel",
        options: tuple[str, ...] = (),
        werror: bool = False,
        env: dict[str, str] | None = None,
        name: str = "",
        output: list[str] | None = None,
    ) -> str:
        """Build the sdist into directory out (this machine's path): a wheel
        (form "wheel"), or the module file alone (form "module"), named
        name if given.  options are meson's (-Dkey=value).  With werror,
        warnings are errors and any printed warning fails the build.  The
        build's output is added to output, if given.  Returns the wheel's
        or the module file's path."""
        venv = self.pinned("build", log)
        options = tuple(options) + ((build.WERROR_OPTION,) if werror else ())
        env = {**self.build_env, **(env or {})}
        os.makedirs(out, exist_ok=True)
        before = set(os.listdir(out))
        src = self.mkdtemp("fsclobber-build-")
        sdist_path = os.path.realpath(sdist_path)
        out = os.path.realpath(out)
        try:
            result = self.run(
                log,
                [
                    "sh",
                    "-ec",
                    build.SCRIPT,
                    "_",
                    sdist_path,
                    src,
                    venv,
                    out,
                    form,
                    name,
                    *options,
                ],
                env={"SOURCE_DATE_EPOCH": build.source_date_epoch(), **env},
                binds=[os.path.dirname(sdist_path), out],
                capture=True,
                check=False,
            )
        finally:
            self.remove(src)
        log.write(result.stdout)
        if output is not None:
            output.append(result.stdout)
        if result.returncode != 0:
            raise jobs.Failed(f"the build with {self.label} failed")
        if werror:
            found = build.warnings_in(result.stdout)
            if found:
                raise jobs.Failed(
                    "the build printed warnings:\n" + "\n".join(found)
                )
        made = sorted(set(os.listdir(out)) - before)
        if len(made) != 1:
            raise jobs.Failed(f"the build left {made} in {out}, not one file")
        return os.path.join(out, made[0])

    # --- testing ------------------------------------------------------------

    def test(
        self,
        log: jobs.Log,
        *,
        wheel: str | None = None,
        module: str | None = None,
        env: dict[str, str] | None = None,
        tmp_in: str | None = None,
        script: list[str] | None = None,
        python_args: list[str] | None = None,
        prefix: list[str] | None = None,
        requirements: list[str] | None = None,
        cwd: str | None = None,
    ) -> None:
        """Run the suite against the wheel, or the module files in the
        directory module (with the tree's fsclobber_save), or, with
        neither, the module it has installed.
        Instead of the suite: with script, the project's script script[0]
        with the arguments after it; with python_args, the interpreter
        with those arguments.  prefix is a command that runs the
        interpreter (strace ...); requirements replace the test
        requirements; cwd is where it runs (its temporary directory by
        default).  Fails when the suite or the command fails."""
        tmp = self.mkdtemp("fsclobber-test-", tmp_in)
        venv = None
        try:
            if wheel is None and module is None:
                python = self.command
            else:
                base = self.environment(
                    "test",
                    requirements
                    if requirements is not None
                    else self.pins("test", log),
                    log,
                )
                venv = self.copy_environment(base, "test-", log)
                if wheel:
                    self.install(venv, ["--no-deps", wheel], log)
                elif module:
                    # The module files, and the save beside them as the
                    # wheel installs it (pure Python: the tree's own).
                    site = self.site_packages(venv)
                    for name in os.listdir(module):
                        shutil.copy(os.path.join(module, name), site)
                    shutil.copytree(
                        os.path.join(table.ROOT, "fsclobber_save"),
                        os.path.join(site, "fsclobber_save"),
                        ignore=shutil.ignore_patterns("__pycache__"),
                    )
                python = f"{venv}/bin/python"
            if script:
                argv = [
                    python,
                    os.path.join(table.ROOT, script[0]),
                    *script[1:],
                ]
            elif python_args:
                argv = [python, *python_args]
            else:
                argv = suite.pytest_argv(python)
            self.run(
                log,
                [*self._priority(), *(prefix or []), *argv],
                env={
                    "TMPDIR": tmp,
                    **self.place.traits.test_env,
                    **(env or {}),
                },
                binds=[table.ROOT],
                cwd=cwd or tmp,
            )
        finally:
            if venv:
                self.remove(venv)
            self.remove(tmp)
