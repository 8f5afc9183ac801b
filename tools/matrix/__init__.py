"""The build-and-test matrix of fsclobber: one program over one platform
table (tools/platforms.toml), in three wings over one graph, each module
using only those below it.

The ground (no process of its own but what it is asked to run):
    jobs          the one job pool and the one way a command is run
    files         files written through a name of their own, locks, stamps
    table         the platform table, read and checked strictly
    requirements  the one reader of requirements and locks, the locks,
                  and the one pip command line
    markdown      the one reader of the README's tables
    plainindex    the package index over plain HTTP, for a pip without ssl
    debian        Debian's packages on this machine, and its source tarballs
    build, environments, suite
                  what every build, environment and suite run shares

The plan (pure: it starts no process):
    derive        the builds, the wheels they promise, the test runs, and
                  the one ranker of wheels (packaging.tags)
    docs          the README's tables, checked against the plan

The places (where interpreters run, and the interpreters themselves):
    places        this machine, a chroot, or an interpreter built from
                  source: one interface and a record of traits (base.py)
    interpreter   an interpreter that builds, makes its environments,
                  installs, runs the suite and reports its tags itself
    machine       the one factory of places, and what this machine can
                  use of a plan: the places made ready, their interpreters
    audit, cross, buildinfo, sanitizers, windows
                  what is done with interpreters: auditing and repairing
                  wheels, cross-compiling, the release's records, the
                  sanitizer and fuzzing builds, the Windows form
    release, sdist
                  a wheel of the plan made the one way; the sdist

The steps (one graph):
    graph         steps, what the steps made (typed), the graph of jobs
    steps/        the work of CI's steps that is more than one call
    ci            the registry (a row per step); tools/ci, tools/wheels
                  and tools/test-wheels, each a selection of the graph

And the commands: cli (how each starts, and those of no module of their
own), pins (tools/pins), bootstrap (the tools' own environment, which
every command runs in).
"""
