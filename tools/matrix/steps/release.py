"""The release files made whole and checked: the sdist beside the wheels,
BUILDINFO and SHA256SUMS (tools/wheels is this step and what it needs);
then the sdist, one native and one cross-compiled wheel built again: byte
for byte the same, with the same BUILDINFO entries."""

from __future__ import annotations

import filecmp
import os
import re
import tarfile
import tempfile
from collections.abc import Sequence

from .. import buildinfo, files, jobs, release, sdist
from ..graph import Run, Wheels
from ..machine import Wheel


def release_files(
    out: str, sdist: str, promised: int, work: str, log: jobs.Log
) -> None:
    """The release files: the sdist without build debris, the wheels of
    the builds made (each checked against the plan as it was built),
    BUILDINFO of each, and SHA256SUMS listing exactly those, with the
    right sums."""
    with tarfile.open(sdist) as tar:
        debris = [
            n
            for n in tar.getnames()
            if re.search(
                r"\.(so|o|pyc)$|/build/|\.mesonpy|__pycache__|\.egg-info", n
            )
        ]
    if debris:
        raise jobs.Failed(f"build debris in the sdist: {debris}")
    names = sorted(os.listdir(out))
    strays = [
        n
        for n in names
        if not re.fullmatch(r"fsclobber-[0-9.]+\.tar\.gz|fsclobber-.*\.whl", n)
    ]
    if strays:
        raise jobs.Failed(
            f"more than the sdist and the wheels in {out}: {strays}"
        )
    wheels = [n for n in names if n.endswith(".whl")]
    if len(wheels) != promised:
        raise jobs.Failed(
            f"{len(wheels)} wheels in {out}, where {promised} were built"
        )
    buildinfo.finish(out, sdist, work)
    listed = {}
    with open(os.path.join(out, "SHA256SUMS"), encoding="utf-8") as f:
        for line in f:
            digest, name = line.split()
            listed[name] = digest
    for name in os.listdir(out):
        if name != "SHA256SUMS" and name not in listed:
            raise jobs.Failed(f"SHA256SUMS does not list {name}")
    described = buildinfo.listed(out)
    for name in listed:
        if name != buildinfo.NAME and described.get(name) != listed[name]:
            raise jobs.Failed(f"BUILDINFO does not list {name} as it is")
    for name in sorted(os.listdir(out)):
        log.say(name)


def release_job(
    run: Run, the_sdist: jobs.Job[str], wheels: Wheels
) -> jobs.Job[None]:
    return jobs.Job(
        "the files",
        lambda log: release_files(
            run.out, the_sdist.result, len(wheels.built), run.work, log
        ),
        needs=[the_sdist, *wheels.needs()],
    )


def made_again(
    out: str,
    builds: Sequence[Wheel],
    work: str,
    log: jobs.Log,
) -> None:
    """The sdist and the wheels of builds made again from a fresh sdist,
    compared byte for byte with the release files in out, and their
    records with out's BUILDINFO."""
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


def again(run: Run, files_made: jobs.Job[None]) -> list[jobs.Job[object]]:
    # One native build, and one cross-compiled (or, where there is none,
    # one under emulation).
    built = run.matrix.builds
    host = run.matrix.t.host().name
    chosen = [
        w for w in built if w.build.label == f"{host}:{run.default.token}"
    ]
    chosen += [w for w in built if w.builder is not w.target][:1] or [
        w for w in built if w.target.emulated and w.build.stable_abi
    ][:1]
    names = ", ".join(w.build.label for w in chosen)
    return [
        jobs.Job(
            f"{names} again",
            lambda log: made_again(run.out, chosen, run.work, log),
            needs=[files_made],
            priority=jobs.priority("waiting"),
        )
    ]
