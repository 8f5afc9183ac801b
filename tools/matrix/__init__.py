"""The build-and-test matrix of fsclobber: one program over one platform
table (tools/platforms.toml).

    table         the platform table, read and checked
    files         files written through a name of their own, locks, stamps
    jobs          the one job pool
    debian        Debian packages on this machine
    places        where an interpreter runs: this machine or a chroot
    chroots       making chroots, and running commands in them
    interpreters  every interpreter of the table, and its wheel tag
    environments  virtual environments, made once and kept
    build         the sdist, wheels and module builds
    audit         repairing and auditing wheels
    suite         the one way to run the test suite
    plan          which wheels are built where, and which tests run
    ci            what continuous integration runs
    docs          the README's and CONTRIBUTING's tables, from the table
    cli           the commands tools/chroot, tools/wheels, ...
"""
