"""Requirement files and pip: the one reader of a requirements file, and
the one pip command line.  Only the standard library is used here: the
tools' own environment is made with it, before packaging is there.
"""

from __future__ import annotations

import re
from collections.abc import Sequence


def lines(path: str) -> list[str]:
    """The requirements in a file, one per line, without comments."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                out.append(line)
    return out


def name(requirement: str) -> str:
    """The project a requirement line names, normalised as pip does."""
    m = re.match(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)", requirement)
    if not m:
        raise ValueError(f"not a requirement: {requirement!r}")
    return re.sub(r"[-_.]+", "-", m[1]).lower()


def pip_install(
    python: str,
    args: Sequence[str],
    *,
    target: str | None = None,
    index: str | None = None,
) -> list[str]:
    """The command that installs args with python's pip, quietly and
    without its version check: into target (another environment's
    site-packages) if given, and from the directory index alone if given
    (no package index)."""
    argv = [
        python,
        "-m",
        "pip",
        "install",
        "-q",
        "--disable-pip-version-check",
    ]
    if target:
        argv += ["--target", target]
    if index:
        argv += ["--no-index", "--find-links", index]
    return argv + list(args)
