"""Virtual environments, made once and kept (Interpreter.environment,
interpreter.py): what making them shares.

An environment is named by what it holds: the interpreter, its purpose and
a digest of its requirements.  So it never changes once made, runs side by
side share it safely, and one with other requirements is another
environment.  It is made under a lock of its own and counts as made once
its stamp is in place.  A test run gets a copy of its own.

In a chroot, pip itself would run under emulation, ten times as slow or
more: this machine's pip installs into the chroot's environment instead,
picking wheels for the chroot's interpreter, architecture and C library.
"""

from __future__ import annotations

import os

from packaging.requirements import Requirement

from . import requirements

# Changing how environments are made makes new ones.
LAYOUT = 2

# What python -m venv puts in an environment with its own pip (pip, and
# setuptools before 3.12): the interpreter's own copies, which come with it.
VENV_OWN = ("pip", "setuptools")


def pins(name: str, markers: dict[str, str]) -> list[str]:
    """The lines of the lock of that name (requirements.LOCKS) that an
    interpreter with those marker values takes: each pin whose marker
    holds for it, without the marker, with its hashes."""
    chosen = []
    for pin in requirements.read_lock(requirements.LOCKS[name].path):
        req = Requirement(pin.requirement)
        if req.marker is not None and not req.marker.evaluate(markers):
            continue
        req.marker = None
        chosen.append(pin.line(str(req)))
    return chosen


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


def move_scripts(site: str, inner: str, env_dir: str) -> None:
    """With --target, pip leaves programs in site-packages/bin, and scripts
    there start with this machine's interpreter's path: move them to the
    environment's bin (env_dir, this machine's path of inner), running its
    own interpreter, as an install inside the environment would have."""
    scripts = os.path.join(site, "bin")
    if not os.path.isdir(scripts):
        return
    for name in os.listdir(scripts):
        path = os.path.join(scripts, name)
        with open(path, "rb") as f:
            head = f.read()
        if head.startswith(b"#!") and b"python" in head.split(b"\n", 1)[0]:
            rest = head.split(b"\n", 1)[1] if b"\n" in head else b""
            with open(path, "wb") as f:
                f.write(f"#!{inner}/bin/python\n".encode() + rest)
        os.replace(path, os.path.join(env_dir, "bin", name))
    os.rmdir(scripts)
