"""The sdist installed as a user's pip installs it on the day CI runs:
an upstream release that breaks that route fails here, named."""

from __future__ import annotations

import contextlib
import os
import re

from packaging.version import Version

from .. import buildinfo, jobs, plainindex, requirements
from ..graph import Run
from ..interpreter import Interpreter

# How pip runs for a user's install: none of this machine's settings (its
# configuration files, its extra indexes and find-links), no cache, and no
# question; the CA bundle, for this machine's way to the index.
USER_PIP = {
    "PIP_CONFIG_FILE": os.devnull,
    "PIP_NO_CACHE_DIR": "1",
    "PIP_DISABLE_PIP_VERSION_CHECK": "1",
    "PIP_NO_INPUT": "1",
    "PIP_ROOT_USER_ACTION": "ignore",
    "LANG": "C.UTF-8",
}

# This machine's CA bundle, where Debian keeps it (the chroots get a copy).
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


# After the install: the module imports, and one rename replaces a file
# (in the directory it runs in, which is removed after it).
RENAME = """
import fsclobber, os, tempfile
d = tempfile.mkdtemp(dir=".")
new, old = os.path.join(d, "new"), os.path.join(d, "old")
for path, text in ((new, "new"), (old, "old")):
    with open(path, "w") as f:
        f.write(text)
fsclobber.replace(new, old)
with open(old) as f:
    assert f.read() == "new" and not os.path.exists(new)
"""


def took(output: str) -> dict[str, str]:
    """The projects, and their versions, that pip installed for a build
    (pip -v shows each "Successfully installed" of its build
    environments), but the module itself."""
    found = {}
    for m in re.finditer(r"^\s*Successfully installed (.+)$", output, re.M):
        for item in m[1].split():
            name, _, version = item.rpartition("-")
            found[requirements.name(name)] = version
    found.pop("fsclobber", None)
    return found


def sdist_today(interp: Interpreter, sdist: str, log: jobs.Log) -> None:
    """The sdist installed as a user's pip installs it today: with build
    isolation, taking the newest build requirements the sdist allows from
    the package index, then imported and used once.  Where that fails,
    the message names the interpreter and what pip took, with what it took
    that the pins do not hold: an upstream release that breaks users' route
    shows here the day it is published."""
    tmp = interp.mkdtemp("fsclobber-today-")
    venv = f"{tmp}/venv"
    who = f"{buildinfo.interpreter_name(interp, log)}, {interp.label}"

    def has(module: str) -> bool:
        ran = interp.run(
            log, [interp.command, "-c", f"import {module}"], check=False
        )
        return ran.returncode == 0

    try:
        own_pip = has("ensurepip")
        interp.venv(venv, log, pip=own_pip)
        if not own_pip:
            # Built without pip of its own (musl): today's pip, put there.
            interp.host_pip(venv, ["pip"], log)
        path = (
            os.environ.get("FSCLOBBER_CALLER_PATH", os.environ["PATH"])
            if interp.runs_here
            else "/usr/local/bin:/usr/bin:/bin"
        )
        variables = {
            **USER_PIP,
            **interp.build_env,
            "PATH": path,
            "HOME": tmp,
            "TMPDIR": tmp,
            "PIP_CERT": os.environ.get("PIP_CERT", CA_BUNDLE),
        }
        argv = [f"{venv}/bin/python", "-m", "pip", "install", "-v", sdist]
        # Without ssl, through the index passed on over plain HTTP here.
        serving = (
            contextlib.nullcontext(None)
            if has("ssl")
            else plainindex.serving()
        )
        with serving as index:
            if index:
                host = index.split("/")[2]
                argv += ["--index-url", index, "--trusted-host", host]
            result = interp.run(
                log,
                [
                    "env",
                    "-i",
                    *(f"{k}={v}" for k, v in variables.items()),
                    "sh",
                    "-c",
                    'exec "$@" 2>&1',
                    "_",
                    *argv,
                ],
                binds=[os.path.dirname(os.path.realpath(sdist))],
                capture=True,
                check=False,
            )
        log.write(result.stdout)
        taken = took(result.stdout)
        listed = ", ".join(f"{n} {v}" for n, v in sorted(taken.items()))
        if result.returncode != 0:
            pinned = {
                requirements.name(line): line.split()[0].split("==")[1]
                for line in interp.pins("build", log)
            }
            newer = [
                f"{n} {v} (pinned: {pinned[n]})"
                for n, v in sorted(taken.items())
                if n in pinned and pinned[n] != v
            ]
            raise jobs.Failed(
                f"{who}: pip could not install the sdist with the build "
                f"requirements the package index serves today; it took "
                f"{listed or 'nothing'}; of those, not as pinned: "
                f"{', '.join(newer) or 'none'} (pip's output is above)"
            )
        interp.run(log, [f"{venv}/bin/python", "-c", RENAME], cwd=tmp)
        log.say(f"{who}: built with {listed}, imported, and renamed")
    finally:
        interp.remove(tmp)


def interpreters(run: Run) -> list[Interpreter]:
    """The interpreters users' route is tried on: this machine's oldest and
    newest CPython, and the first natively run interpreter of each kind the
    host's do not stand for (free-threaded, musl, PyPy)."""
    native = [i for i in run.matrix.found if not i.emulated and not i.debug]
    host = [i for i in native if i.where == run.matrix.t.host().name]
    chosen = []
    if host:
        by_version = sorted(host, key=lambda i: Version(i.token))
        chosen += [by_version[0], by_version[-1]]
    for kind in ("free_threaded", "musl", "pypy"):
        chosen += [i for i in native if getattr(i, kind)][:1]
    return list(dict.fromkeys(chosen))


def today(run: Run, sdist: jobs.Job[str]) -> list[jobs.Job[object]]:
    made: list[jobs.Job[object]] = []
    for interp in interpreters(run):

        def work(log: jobs.Log, interp: Interpreter = interp) -> None:
            sdist_today(interp, sdist.result, log)

        made.append(
            jobs.Job(
                "the sdist as a user's pip installs it today, on "
                + interp.label,
                work,
                needs=[sdist, *run.matrix.needs(interp)],
                show_last_line=True,
            )
        )
    return made
