"""The build-and-test matrix of fsclobber: one program over one platform
table (tools/platforms.toml), in layers, each using only those below it.

    table         the platform table, read and checked strictly
    derive        the plan: builds, wheels and test runs (pure)
    files         files written through a name of their own, locks, stamps
    jobs          the one job pool
    debian        Debian packages on this machine
    requirements  the one reader of requirements and locks, the locks,
                  and the one pip command line
    sources       the pinned source tarballs
    places        where interpreters run: this machine, a chroot, or an
                  interpreter built from source, behind one interface
    probe         what this machine can use, and what its interpreters say
    environments  virtual environments, made once and kept
    build         the sdist, wheels and module builds
    audit         repairing and auditing wheels
    suite         the one way to run the test suite
    release       tools/wheels and tools/test-wheels
    checks        CI's checks that are more than a build or a suite run
    sanitizers    the sanitizer build, and fuzzing
    windows       the module's Windows form, compiled and linked
    markdown      the one reader of the README's tables
    buildinfo     each build's record, and the release's BUILDINFO
    plainindex    the package index over plain HTTP, for a pip without ssl
    docs          the README's wheel tables, checked against the plan
    ci            what continuous integration runs: a registry of steps
    cli           the commands tools/chroot, tools/wheels, ...
    pins          tools/pins: the locks made again
    bootstrap     the tools' own environment, which every command runs in
"""
