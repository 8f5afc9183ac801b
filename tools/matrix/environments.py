"""Virtual environments, made once and kept.

An environment is named by what it holds: the interpreter, its purpose and
a digest of its requirements.  So it never changes once made, runs side by
side share it safely, and one with other requirements is another
environment.  It is made under a lock of its own and counts as made once
its stamp is in place.  A test run gets a copy of its own.

In a chroot, pip itself would run under emulation, ten times as slow or
more: this machine's pip installs into the chroot's environment instead
(host_pip), picking wheels for the chroot's interpreter, architecture and C
library.
"""

from __future__ import annotations

import glob
import hashlib
import json
import os

from packaging.requirements import Requirement
from packaging.version import Version

from . import files, jobs, probe, requirements, table

# Changing how environments are made makes new ones.
LAYOUT = 2

# What python -m venv puts in an environment with its own pip (pip, and
# setuptools before 3.12): the interpreter's own copies, which come with it.
VENV_OWN = ("pip", "setuptools")


def pins(name: str, interp: probe.Interpreter, log: jobs.Log) -> list[str]:
    """The lines of the lock of that name (requirements.LOCKS) that interp
    takes: each pin whose marker holds for it (as it says of itself),
    without the marker, with its hashes."""
    where = interp.markers(log)
    chosen = []
    for pin in requirements.read_lock(requirements.LOCKS[name].path):
        req = Requirement(pin.requirement)
        if req.marker is not None and not req.marker.evaluate(where):
            continue
        req.marker = None
        chosen.append(pin.line(str(req)))
    return chosen


def make(
    interp: probe.Interpreter,
    inner: str,
    wanted: list[str],
    log: jobs.Log,
) -> None:
    """A new environment of interp at inner (a path where interp runs),
    holding exactly the pins wanted (lines with their hashes), beside what
    the venv module puts there: the one way the tools' environments are
    made."""
    place = interp.place
    create(interp, inner, log)
    if not wanted:
        return
    own = installed(interp, inner)
    strays = set(own) - set(VENV_OWN)
    if strays:
        raise jobs.Failed(f"python -m venv put {sorted(strays)} in {inner}")
    # In the environment, named as the pip that installs sees it.
    listed = f"{inner}/fsclobber-pins.txt"
    files.write_atomic(place.path(listed), "\n".join(wanted) + "\n")
    named = place.path(listed) if place.uses_host_pip else listed
    install(interp, inner, requirements.pinned_install(named), log)
    # pip installed exactly the pins, each at its version.
    has = {
        k: Version(v)
        for k, v in installed(interp, inner).items()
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


def create(interp: probe.Interpreter, inner: str, log: jobs.Log) -> None:
    """A new, empty environment of interp at inner: with its own pip, or
    none where this machine's installs into it."""
    place = interp.place
    files.remove_tree(place.path(inner))
    if place.uses_host_pip:
        place.run(log, [interp.command, "-m", "venv", "--without-pip", inner])
    else:
        place.run(log, [interp.command, "-m", "venv", inner])


def installed(interp: probe.Interpreter, inner: str) -> dict[str, str]:
    """The projects in the environment at inner, and their versions, as
    its site-packages lists them (what pip list shows)."""
    return projects_in(site_packages(interp, inner))


def projects_in(site: str) -> dict[str, str]:
    """The projects a site-packages directory holds, and their versions."""
    found = {}
    for entry in os.listdir(site):
        if entry.endswith(".dist-info"):
            project, _, version = entry.removesuffix(".dist-info").rpartition(
                "-"
            )
            found[requirements.name(project)] = version
    return found


def environment(
    interp: probe.Interpreter,
    purpose: str,
    wanted: list[str],
    log: jobs.Log,
) -> str:
    """An environment of interp holding the requirements wanted, made if
    there is none yet; its path where interp runs."""
    place = interp.place
    key = json.dumps([LAYOUT, interp.command, interp.describe(log), wanted])
    digest = hashlib.sha256(key.encode()).hexdigest()[:12]
    inner = f"{place.environments()}/{purpose}-{interp.token}-{digest}"
    stamp = place.path(inner) + ".made"
    if os.path.exists(stamp):
        return inner
    os.makedirs(place.path(place.environments()), exist_ok=True)
    with files.locked(place.path(inner) + ".lock"):
        if os.path.exists(stamp):
            return inner
        log.say(f"an environment for {purpose} of {interp.label} at {inner}")
        make(interp, inner, wanted, log)
        if wanted and purpose == "test" and place.uses_host_pip:
            warm_up(interp, inner, log)
        files.write_atomic(stamp, json.dumps(wanted) + "\n")
    return inner


def at(
    interp: probe.Interpreter,
    inner: str,
    wanted: list[str],
    log: jobs.Log,
) -> str:
    """An environment at a path the caller names (tools/chroot NAME venv),
    kept while its requirements stay the same and it still runs."""
    place = interp.place
    want = " ".join(wanted) + "\n"
    stamp = place.path(inner) + "/.requirements"
    os.makedirs(place.path(place.environments()), exist_ok=True)
    with files.locked(place.path(place.environments()) + "/fixed.lock"):
        if files.read(stamp) == want:
            runs = place.run(
                log, [f"{inner}/bin/python", "-c", ""], check=False, quiet=True
            )
            if runs.returncode == 0:
                return inner
        log.say(f"{place.name}: an environment of {interp.token} at {inner}")
        # The caller's own requirements, as given.
        create(interp, inner, log)
        if wanted:
            install(interp, inner, wanted, log)
        files.write_atomic(stamp, want)
    return inner


def warm_up(interp: probe.Interpreter, inner: str, log: jobs.Log) -> None:
    """Byte-compile what a test run imports from the environment, once
    here, by collecting nothing: a run gets a copy of the environment, and
    under emulation compiling it afresh takes seconds each time.  (Only
    what a run imports: compiling all of it takes twice as long, for
    pygments' thousand modules, which no run imports.)  A build
    environment needs none of this: it is not copied, so the interpreter's
    own byte-compiled files, written on first use, stay."""
    place = interp.place
    empty = place.mkdtemp("fsclobber-warm-up-")
    try:
        place.run(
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
        place.remove(empty)


def copy(
    interp: probe.Interpreter, inner: str, prefix: str, log: jobs.Log
) -> str:
    """A copy of the environment at inner, of this run's own.  It is run as
    python -m, so nothing in it depends on its own path."""
    place = interp.place
    new = place.mkdtemp(prefix, place.environments())
    log.run(
        ["cp", "-a", place.path(inner) + "/.", place.path(new)], quiet=True
    )
    return new


def site_packages(interp: probe.Interpreter, inner: str) -> str:
    """The environment's site-packages, as this machine's path."""
    found = glob.glob(interp.place.path(inner) + "/lib/*/site-packages")
    if not found:
        raise jobs.Failed(f"no environment at {inner} for {interp.label}")
    return found[0]


def install(
    interp: probe.Interpreter,
    inner: str,
    args: list[str],
    log: jobs.Log,
) -> None:
    """pip install args into the environment at inner (args naming files by
    this machine's paths): with its own pip, or where that cannot serve,
    with this machine's (host_pip)."""
    if interp.place.uses_host_pip:
        host_pip(interp, inner, args, log)
    else:
        interp.place.run(
            log, requirements.pip_install(f"{inner}/bin/python", args)
        )


def host_pip(
    interp: probe.Interpreter,
    inner: str,
    args: list[str],
    log: jobs.Log,
) -> None:
    """Install into an environment elsewhere (a chroot's, a musl
    interpreter's) with this machine's own pip, run natively.  pip picks
    wheels for that interpreter, architecture and C library (the place's
    platform tags), but evaluates requirement markers for the interpreter
    it runs on, so it runs on a host CPython of the same minor version when
    there is one."""
    place = interp.place
    d = interp.describe(log)
    version = interp.minor(log)
    python = probe.host_pip_python(table.load(), version)
    site = site_packages(interp, inner)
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
    for platform in place.pip_platforms():
        options += ["--platform", platform]
    log.run(
        requirements.pip_install(python, [*options, *args], target=site),
        env=dict(os.environ, PIP_NO_INPUT="1"),
    )
    # With --target, pip leaves programs in site-packages/bin, and scripts
    # there start with this machine's interpreter's path: move them to the
    # environment's bin, running its own interpreter, as an install inside
    # the environment would have.
    scripts = os.path.join(site, "bin")
    if os.path.isdir(scripts):
        for name in os.listdir(scripts):
            path = os.path.join(scripts, name)
            with open(path, "rb") as f:
                head = f.read()
            if head.startswith(b"#!") and b"python" in head.split(b"\n", 1)[0]:
                rest = head.split(b"\n", 1)[1] if b"\n" in head else b""
                with open(path, "wb") as f:
                    f.write(f"#!{inner}/bin/python\n".encode() + rest)
            os.replace(path, os.path.join(place.path(inner), "bin", name))
        os.rmdir(scripts)
