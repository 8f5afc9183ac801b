"""The build-and-test matrix of fsclobber: one program over one platform
table (tools/platforms.toml).

    table         the platform table, read and checked
    files         files written through a name of their own, locks, stamps
    jobs          the one job pool
    debian        Debian packages on this machine
    places        where an interpreter runs: this machine, a chroot, or
                  this machine with an interpreter built from source
    chroots       making chroots, and running commands in them
    sources       interpreters built from source (free-threaded, musl)
    interpreters  every interpreter of the table, and its wheel tag
    environments  virtual environments, made once and kept
    build         the sdist, wheels and module builds
    audit         repairing and auditing wheels
    suite         the one way to run the test suite
    plan          which wheels are built where, and which tests run
    ci            what continuous integration runs
    sanitizers    the sanitizer build, and fuzzing
    windows       the module's Windows form, compiled and linked
    docs          the README's wheel table, checked against the table
    cli           the commands tools/chroot, tools/wheels, ...
    bootstrap     the tools' own environment, which every command runs in
"""
