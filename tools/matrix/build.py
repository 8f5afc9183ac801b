"""Building, as every build of the module does it: from the sdist, in an
environment that holds the build requirements, into a directory
(Interpreter.build, interpreter.py).  It gives either a wheel, through the
build front end and meson-python, or the module file alone, through meson
itself, for the builds no wheel gives (a sanitizer build, a fuzzing build,
the stable ABI on a debug interpreter).  Here: what those builds share.
"""

from __future__ import annotations

import os
import re

from . import jobs, table

WERROR_OPTION = "-Dwerror=true"


def source_date_epoch() -> str:
    """The archives' timestamps: $SOURCE_DATE_EPOCH, or the last commit's
    time, so that the same commit gives the same bytes."""
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value:
        return value
    try:
        return jobs.ask(
            ["git", "-C", table.ROOT, "log", "-1", "--format=%ct"]
        ).stdout.strip()
    except (OSError, jobs.Failed):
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
