"""The release directory's records: BUILDINFO, what built each release
file, and SHA256SUMS, which lists every file with its digest.

Each build leaves a record of its own in the run's work directory
(records()): where it was built, whether it was cross-compiled, the
compiler as the build found it, the C library, the interpreter and the
package that gave its headers, and every Python package of its build
environment.  write() puts the records of the files in a release directory
into one BUILDINFO, in TOML, one table per file, with each file's SHA-256,
keeping an earlier BUILDINFO's entry for a file that is still the same
(tools/wheels --only adds to a directory).  Nothing in it depends on the
clone, the cache or the time: two builds of a commit on one day give the
same BUILDINFO, and where two builds' bytes differ, the lines that differ
say why.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import sys
import tomllib
from typing import Any

from . import environments, files, jobs
from .interpreter import Interpreter

NAME = "BUILDINFO"

# The order of an entry's keys.
KEYS = (
    "sha256",
    "built-on",
    "cross-compiled",
    "compiler",
    "c-library",
    "interpreter",
    "headers",
    "build-run-by",
    "build-environment",
    "repaired-by",
)

HEADER = """\
# What built each release file of fsclobber: one table per file, named by
# the file.  Compare a rebuild with a release with diff: where two builds'
# bytes differ, the lines that differ say why (docs/releases.md, "What
# built each file").  [tools] is the environment the release's own tools
# ran in: the sdist's build front end there, and auditwheel, which writes
# each glibc wheel again.
"""


def records(work: str) -> str:
    """The directory of a run's work where its builds leave their
    records."""
    return os.path.join(work, "buildinfo")


def keep(work: str, path: str, entry: dict[str, Any]) -> None:
    """Leave the record of the file at path."""
    directory = records(work)
    os.makedirs(directory, exist_ok=True)
    files.write_atomic(
        os.path.join(directory, os.path.basename(path) + ".json"),
        json.dumps(entry, indent=1, sort_keys=True) + "\n",
    )


def interpreter_name(interp: Interpreter, log: jobs.Log) -> str:
    d = interp.describe(log)
    if d["implementation"] == "pypy":
        return f"PyPy {d['pypy']} (Python {d['version']})"
    kind = " free-threaded" if d["abi"].endswith("t") else ""
    return f"CPython {d['version']}{kind}"


def packages(interp: Interpreter, inner: str) -> list[str]:
    """name==version of every Python package in the environment at
    inner."""
    return [
        f"{name}=={version}"
        for name, version in sorted(interp.installed(inner).items())
    ]


def compiler(build_output: str) -> str:
    """The C++ compiler as meson found it, without its directory (which
    names the cache)."""
    m = re.search(
        r"^C\+\+ compiler for the host machine: (\S+) (.*)$",
        build_output,
        re.M,
    )
    if not m:
        raise jobs.Failed("the build named no C++ compiler")
    return f"{os.path.basename(m[1])} {m[2].strip()}"


def of_sdist(interp: Interpreter, log: jobs.Log) -> dict[str, Any]:
    """The sdist's record: it is made by this interpreter, in its pinned
    build environment (build.sdist)."""
    venv = interp.pinned("build", log)
    return {
        "built-on": interp.provenance(log)["built-on"],
        "interpreter": interpreter_name(interp, log),
        "build-environment": packages(interp, venv),
    }


def of_wheel(
    builder: Interpreter,
    target: Interpreter,
    build_output: str,
    log: jobs.Log,
) -> dict[str, Any]:
    """A wheel's record: built for target, by builder's build (this
    machine's CPython of the same version, for a cross build)."""
    where = target.provenance(log)
    venv = builder.pinned("build", log)
    entry: dict[str, Any] = {
        "built-on": where["built-on"],
        "cross-compiled": builder is not target,
        "compiler": compiler(build_output),
        "c-library": where["c-library"],
        "interpreter": interpreter_name(target, log),
        "headers": where["headers"],
        "build-environment": packages(builder, venv),
    }
    if builder is not target:
        entry["build-run-by"] = (
            f"{interpreter_name(builder, log)}, this machine's, told "
            f"{target.where}'s sysconfig data"
        )
    if target.musl:
        audit = target.pinned("audit", log)
        entry["repaired-by"] = (
            f"auditwheel on {interpreter_name(target, log)} ({target.where}), "
            f"with {', '.join(packages(target, audit))}"
        )
    else:
        entry["repaired-by"] = "auditwheel, in [tools]"
    return entry


def tools_entry() -> dict[str, Any]:
    """The tools' own environment, which this process runs in."""
    found = {}
    for path in sys.path:
        if path.endswith("site-packages") and os.path.isdir(path):
            found.update(environments.projects_in(path))
    v = sys.version_info
    return {
        "interpreter": f"CPython {v.major}.{v.minor}.{v.micro}",
        "packages": [f"{n}=={found[n]}" for n in sorted(found)],
    }


def digest(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def entries(out: str) -> dict[str, dict[str, Any]]:
    """The entries of a release directory's BUILDINFO, by file; none where
    it has none."""
    text = files.read(os.path.join(out, NAME))
    if text is None:
        return {}
    return {
        name: entry
        for name, entry in tomllib.loads(text).items()
        if name != "tools"
    }


def listed(out: str) -> dict[str, str]:
    """The files a release directory's BUILDINFO lists, with the SHA-256
    it gives each."""
    return {name: entry["sha256"] for name, entry in entries(out).items()}


def toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return "[\n" + "".join(f"    {toml_value(v)},\n" for v in value) + "]"
    # A JSON string is a TOML basic string.
    return json.dumps(str(value))


def table_text(name: str, entry: dict[str, Any]) -> str:
    keys = [k for k in KEYS if k in entry] + sorted(
        k for k in entry if k not in KEYS
    )
    lines = [f"[{json.dumps(name)}]"]
    lines += [f"{k} = {toml_value(entry[k])}" for k in keys]
    return "\n".join(lines) + "\n"


def write(out: str, work: str) -> None:
    """BUILDINFO for every release file in out (the sdist, the wheels):
    each from its record of this run, or else from out's earlier
    BUILDINFO where that names the same bytes; a file with neither fails."""
    earlier = entries(out)
    names = sorted(
        n for n in os.listdir(out) if n.endswith((".whl", ".tar.gz"))
    )
    parts = [HEADER, table_text("tools", tools_entry())]
    missing = []
    for name in names:
        sha256 = digest(os.path.join(out, name))
        kept = os.path.join(records(work), name + ".json")
        entry: dict[str, Any] | None = None
        if os.path.exists(kept):
            with open(kept, encoding="utf-8") as f:
                entry = json.load(f)
        elif earlier.get(name, {}).get("sha256") == sha256:
            entry = dict(earlier[name])
        if entry is None:
            missing.append(name)
            continue
        entry["sha256"] = sha256
        parts.append(table_text(name, entry))
    if missing:
        raise jobs.Failed(
            f"no record of how {', '.join(missing)} in {out} were built: "
            "build them again"
        )
    files.write_atomic(os.path.join(out, NAME), "\n".join(parts))


def check(out: str, wheels: list[str]) -> None:
    """That out's BUILDINFO lists each of the wheels, with its digest."""
    found = listed(out)
    if not found:
        raise jobs.Failed(
            f"{out} has no {NAME}: nothing says what built its files"
        )
    wrong = [
        os.path.basename(w)
        for w in wheels
        if found.get(os.path.basename(w)) != digest(w)
    ]
    if wrong:
        raise jobs.Failed(
            f"{out}/{NAME} does not list {', '.join(wrong)} with its SHA-256"
        )


def finish(out: str, sdist: str, work: str) -> None:
    """The release directory made whole: the sdist beside the wheels,
    BUILDINFO of every file, and SHA256SUMS of them all."""
    files.copy_atomic(sdist, os.path.join(out, os.path.basename(sdist)))
    write(out, work)
    checksums(out)


def checksums(out: str) -> None:
    names = sorted(
        n
        for n in os.listdir(out)
        if n.endswith((".whl", ".tar.gz")) or n == NAME
    )
    lines = []
    for name in names:
        lines.append(f"{digest(os.path.join(out, name))}  {name}\n")
    files.write_atomic(os.path.join(out, "SHA256SUMS"), "".join(lines))
