"""The power-cut harness: what a save leaves on disk after a power cut at
any moment, on ext4, XFS and btrfs.

A workload runs on a fresh file system on a loop device over a file that a
small FUSE program serves (recorder.py), which logs every write the device
receives, with its data, every flush, and the marks the workload writes.
The disk as it could be after a power cut is then rebuilt from that log
(states.py): every flush's prefix, and for the writes after each flush,
which a disk may persist in any order, a seeded, capped sample of subsets,
whole and in 4 KiB pieces.  Each such disk is mounted (the journal
replays), checked against the workload's invariant, and checked by the
file system's own checker.

    trace       the log: writes, flushes, marks
    recorder    the FUSE program that records one (run as a script)
    workloads   the saves under test (run as a script by the interpreter
                under test) and what each must leave behind
    system      file systems, loop devices, mounts and processes, each
                undone by whoever made it
    states      crash states: which writes each holds, and its image
    harness     record, replay, check, report
    cli         tools/power-cut
"""
