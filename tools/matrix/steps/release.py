"""The release files made whole and checked: the sdist beside the wheels,
BUILDINFO and SHA256SUMS.  tools/wheels is this step and what it needs."""

from __future__ import annotations

import os
import re
import tarfile

from .. import buildinfo, jobs
from ..graph import Context, Step, job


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


def jobs_of(ctx: Context) -> list[jobs.Job]:
    wheel_jobs = ctx.wheel_jobs()
    sdist = ctx.sdist
    return [
        job(
            "release",
            "the files",
            lambda log: release_files(
                ctx.out, sdist.result, len(wheel_jobs), ctx.work, log
            ),
            needs=[sdist, *wheel_jobs],
        )
    ]


STEP = Step(
    "release",
    "the release files: the sdist without build debris, nothing else "
    "but the wheels built, BUILDINFO and SHA256SUMS, the sums right, "
    "and BUILDINFO listing each file as it is",
    jobs_of,
    needs=("sdist", "wheels"),
)
