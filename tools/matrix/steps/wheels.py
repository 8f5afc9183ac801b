"""The sdist of the tree, which every build starts from, and every wheel
of the plan this machine can build: from the sdist, with its builder's
build (cross-compiled for its target when they differ), repaired and
audited as its target's, checked against the plan's promise, put in the
release directory with its record for BUILDINFO.  Where the wheels are
given (tools/test-wheels), the sdist beside them, and each wheel of the
directory as the plan's build it is, once BUILDINFO is found to list it
as it is: files, which no job makes.
"""

from __future__ import annotations

import glob
import os

from .. import audit, buildinfo, jobs, release, sdist
from ..graph import Built, Run, Wheels
from ..machine import Wheel


def the_sdist(run: Run) -> jobs.Job[str]:
    """The job that makes the sdist (or finds the one given)."""
    if run.given:
        return jobs.Job("the one given", lambda log: given_sdist(run.out))

    def make(log: jobs.Log) -> str:
        made = sdist.make(os.path.join(run.work, "sdist"), log)
        buildinfo.keep(run.work, made, sdist.record(log))
        return made

    # Every build waits for it: it goes first.
    return jobs.Job("of the tree", make, priority=jobs.priority("sdist"))


def given_sdist(directory: str) -> str:
    found = glob.glob(os.path.join(directory, "*.tar.gz"))
    if len(found) != 1:
        raise jobs.Failed(f"{directory} holds {len(found)} sdists, not one")
    return found[0]


def given(run: Run) -> Wheels:
    """The wheels of the release directory, each as the build of the plan
    it is; only wheels whose making is on record, as they were made."""
    names = sorted(n for n in os.listdir(run.out) if n.endswith(".whl"))
    paths = [os.path.join(run.out, n) for n in names]
    buildinfo.check(run.out, paths)
    made = []
    for path in paths:
        tags = audit.tags(path)
        if not any(b.matches(tags) for b in run.matrix.plan.builds):
            raise jobs.Failed(
                f"{os.path.basename(path)} is no wheel of the plan"
            )
        # A PyPy wheel's tags match each PyPy build of its architecture
        # (which PyPy it is for shows only when it is tested); a wheel of
        # a build this machine cannot run matches none here.
        made += [
            Built(w, path) for w in run.matrix.builds if w.build.matches(tags)
        ]
    return Wheels(made)


def wheels(run: Run, the_sdist: jobs.Job[str]) -> Wheels:
    """A job for each wheel of the plan built here, or the given ones."""
    if run.given:
        return given(run)
    m = run.matrix
    made = []
    for w in m.builds:
        how = ", cross-compiled" if w.builder is not w.target else ""

        def build(log: jobs.Log, w: Wheel = w) -> str:
            return release.make_wheel(
                w, the_sdist.result, run.out, run.work, run.werror, log
            )

        made.append(
            Built(
                w,
                jobs.Job(
                    f"{w.target.label}: {w.build.what} from the sdist{how}",
                    build,
                    needs=[the_sdist, *m.needs(w.target), *m.needs(w.builder)],
                    priority=jobs.priority("build", w.target.speed),
                ),
            )
        )
    return Wheels(made)
