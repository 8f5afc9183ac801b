"""The sdist of the tree, which every build starts from: made by this
interpreter in its pinned build environment, from what is committed."""

from __future__ import annotations

import functools
import glob
import os
import sys
from typing import Any

from . import build, buildinfo, jobs, machine, table
from .interpreter import Interpreter


@functools.cache
def maker() -> Interpreter:
    """This interpreter, which makes the sdist (asked once: its making and
    its record both need it)."""
    return machine.host_python(table.load(), sys.executable)


def record(log: jobs.Log) -> dict[str, Any]:
    """The sdist's record for BUILDINFO."""
    return buildinfo.of_sdist(maker(), log)


def make(out: str, log: jobs.Log) -> str:
    """An sdist of the tree in directory out; its path."""
    os.makedirs(out, exist_ok=True)
    interp = maker()
    venv = interp.pinned("build", log)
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
            SOURCE_DATE_EPOCH=build.source_date_epoch(),
            PATH=f"{venv}/bin" + os.pathsep + os.environ.get("PATH", ""),
        ),
    )
    (made,) = glob.glob(os.path.join(out, "*.tar.gz"))
    return made
