"""Making a wheel of the plan, the one way: from the sdist, by its
builder's build (cross-compiled for its target when they differ),
repaired and audited as its target's, checked against the plan's promise,
and put in the release directory with its record for BUILDINFO."""

from __future__ import annotations

import os
import shutil
import tempfile

from . import audit, buildinfo, cross, jobs
from .machine import Wheel


def make_wheel(
    w: Wheel, sdist: str, out: str, work: str, werror: bool, log: jobs.Log
) -> str:
    """Build w from the sdist, repair and check it, check that it is the
    wheel the plan promised, and put it in the release directory out, with
    its record for BUILDINFO in work; its path there."""
    b, builder, target = w.build, w.builder, w.target
    raw = tempfile.mkdtemp(prefix="raw-", dir=work)
    output: list[str] = []
    try:
        env: dict[str, str] = {}
        options = b.meson_options
        if builder is not target:
            env, extra = cross.setup(target, os.path.join(raw, "cross"), log)
            options += extra
        made = builder.build(
            sdist,
            os.path.join(raw, "wheel"),
            log,
            options=options,
            werror=werror,
            env=env,
            output=output,
        )
        kept = audit.keep(made, target, out, log)
    finally:
        shutil.rmtree(raw, ignore_errors=True)
    if not b.matches(audit.tags(kept)):
        raise jobs.Failed(
            f"{b.label} promised a {b.tag} wheel for {b.arch.wheel} "
            f"({b.libc}), and built {os.path.basename(kept)}"
        )
    buildinfo.keep(
        work, kept, buildinfo.of_wheel(builder, target, output[0], log)
    )
    return kept
