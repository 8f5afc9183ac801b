"""The sdist, one native and one cross-compiled wheel built again: byte
for byte the same, with the same BUILDINFO entries."""

from __future__ import annotations

import filecmp
import os
import tempfile
from collections.abc import Sequence

from .. import buildinfo, files, jobs, release, sdist
from ..graph import Context, Step, job
from ..machine import Wheel


def reproducible(
    out: str,
    builds: Sequence[Wheel],
    ctx: Context,
    log: jobs.Log,
) -> None:
    """The sdist and the wheels of builds made again from a fresh sdist,
    compared byte for byte with the release files in out, and their
    records with out's BUILDINFO."""
    work = ctx.work
    again = tempfile.mkdtemp(prefix="again-", dir=work)
    # Its records apart from the release's.
    again_work = tempfile.mkdtemp(prefix="again-work-", dir=work)
    made_sdist = sdist.make(tempfile.mkdtemp(prefix="sdist-", dir=work), log)
    made = [made_sdist]
    for w in builds:
        made.append(
            release.make_wheel(w, made_sdist, again, again_work, True, log)
        )
    files.copy_atomic(
        made_sdist, os.path.join(again, os.path.basename(made_sdist))
    )
    buildinfo.keep(again_work, made_sdist, sdist.record(log))
    buildinfo.write(again, again_work)
    ours = buildinfo.entries(again)
    theirs = buildinfo.entries(out)
    for name, entry in ours.items():
        if theirs.get(name) != entry:
            raise jobs.Failed(
                f"{name}'s BUILDINFO entry built again is not the same:\n"
                f"{entry}\nagainst\n{theirs.get(name)}"
            )
    for path in made:
        name = os.path.basename(path)
        original = os.path.join(out, name)
        if not os.path.exists(original):
            raise jobs.Failed(f"{name} is not among the release files")
        if not filecmp.cmp(path, original, shallow=False):
            raise jobs.Failed(f"{name} built again is not the same")
        log.say(f"the same: {name}")


def jobs_of(ctx: Context) -> list[jobs.Job]:
    # One native build, and one cross-compiled (or, where there is none,
    # one under emulation).
    built = ctx.matrix.builds()
    host = ctx.matrix.t.host().name
    again = [
        w for w in built if w.build.label == f"{host}:{ctx.default.token}"
    ]
    again += [w for w in built if w.builder is not w.target][:1] or [
        w for w in built if w.target.emulated and w.build.stable_abi
    ][:1]
    names = ", ".join(w.build.label for w in again)
    return [
        job(
            "reproducible",
            f"{names} again",
            lambda log: reproducible(ctx.out, again, ctx, log),
            needs=ctx.of("release"),
            priority=jobs.priority("waiting"),
        )
    ]


STEP = Step(
    "reproducible",
    "the sdist, one native and one cross-compiled wheel built again: "
    "byte for byte the same, with the same BUILDINFO entries",
    jobs_of,
    needs=("release",),
    telling=True,
)
