"""Building: the sdist of the tree, and from it every build of the module.

There is one way to build, build(): from the sdist, in an environment that
holds the build requirements (made once per interpreter, environments.py),
into a directory.  It gives either a wheel, through the build front end
and meson-python, or the module file alone, through meson itself, for the
builds no wheel gives (a sanitizer build, a fuzzing build, the stable ABI
on a debug interpreter).
"""

from __future__ import annotations

import glob
import os
import re
import subprocess
import sys

from . import derive, environments, jobs, probe, table

# The stable-ABI form, as the build takes it.
ABI3_OPTION = "-Dpython.allow_limited_api=true"
WERROR_OPTION = "-Dwerror=true"


def options(b: derive.Build) -> tuple[str, ...]:
    """The build's own meson options: the stable-ABI form, or none."""
    return (ABI3_OPTION,) if b.kind == "stable-abi" else ()


def source_date_epoch() -> str:
    """The archives' timestamps: $SOURCE_DATE_EPOCH, or the last commit's
    time, so that the same commit gives the same bytes."""
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value:
        return value
    try:
        return subprocess.run(
            ["git", "-C", table.ROOT, "log", "-1", "--format=%ct"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        raise jobs.Failed(
            "not a git checkout: set SOURCE_DATE_EPOCH"
        ) from None


def warnings_in(text: str) -> list[str]:
    """Compiler and meson warnings in a build's output.  pip's notes about
    this machine's package index locations are not the build's."""
    return [
        line
        for line in text.splitlines()
        if re.search(r"warning:|WARNING:", line) and "Location '" not in line
    ]


def sdist(out: str, log: jobs.Log) -> str:
    """An sdist of the tree in directory out, made by this interpreter in
    its pinned build environment; its path."""
    os.makedirs(out, exist_ok=True)
    interp = probe.host_python(table.load(), sys.executable)
    venv = environments.environment(
        interp, "build", environments.pins("build", interp, log), log
    )
    log.run(
        [
            f"{venv}/bin/python",
            "-m",
            "build",
            "--sdist",
            "--no-isolation",
            "-o",
            out,
            table.ROOT,
        ],
        env=dict(
            os.environ,
            SOURCE_DATE_EPOCH=source_date_epoch(),
            PATH=f"{venv}/bin" + os.pathsep + os.environ.get("PATH", ""),
        ),
    )
    (made,) = glob.glob(os.path.join(out, "*.tar.gz"))
    return made


# Unpacks the sdist into a directory of its own and builds there; the
# output of the build goes to standard output, for the warnings check.
SCRIPT = r"""
sdist=$1 src=$2 venv=$3 out=$4 form=$5 name=$6
shift 6
tar -xzf "$sdist" -C "$src"
cd "$src"/*/
export PATH=$venv/bin:$PATH
if [ "$form" = wheel ]; then
    for option; do
        set -- "$@" "--config-setting=setup-args=$option"
        shift
    done
    exec 2>&1
    "$venv/bin/python" -m build --wheel --no-isolation --outdir "$out" "$@" .
else
    exec 2>&1
    meson setup build -Dbuildtype=release "$@"
    meson compile -C build
    mkdir -p "$out"
    for file in build/fsclobber*.so; do
        cp "$file" "$out/${name:-${file##*/}}"
    done
fi
"""


def build(
    interp: probe.Interpreter,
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
    """Build the sdist with interp into directory out (this machine's
    path): a wheel (form "wheel"), or the module file alone (form
    "module"), named name if given.  options are meson's (-Dkey=value).
    With werror, warnings are errors and any printed warning fails the
    build.  The build's output is added to output, if given.  Returns the
    wheel's or the module file's path."""
    place = interp.place
    venv = environments.environment(
        interp, "build", environments.pins("build", interp, log), log
    )
    options = tuple(options) + ((WERROR_OPTION,) if werror else ())
    env = {**place.build_env(), **(env or {})}
    os.makedirs(out, exist_ok=True)
    before = set(os.listdir(out))
    src = place.mkdtemp("fsclobber-build-")
    sdist_path = os.path.realpath(sdist_path)
    out = os.path.realpath(out)
    try:
        result = place.run(
            log,
            [
                "sh",
                "-ec",
                SCRIPT,
                "_",
                sdist_path,
                src,
                venv,
                out,
                form,
                name,
                *options,
            ],
            env={"SOURCE_DATE_EPOCH": source_date_epoch(), **env},
            binds=[os.path.dirname(sdist_path), out],
            capture=True,
            check=False,
        )
    finally:
        place.remove(src)
    log.write(result.stdout)
    if output is not None:
        output.append(result.stdout)
    if result.returncode != 0:
        raise jobs.Failed(f"the build with {interp.label} failed")
    if werror:
        found = warnings_in(result.stdout)
        if found:
            raise jobs.Failed(
                "the build printed warnings:\n" + "\n".join(found)
            )
    made = sorted(set(os.listdir(out)) - before)
    if len(made) != 1:
        raise jobs.Failed(f"the build left {made} in {out}, not one file")
    return os.path.join(out, made[0])
