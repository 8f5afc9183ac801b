"""The power-cut harness's own logic, with no mount: the trace, the
states drawn from it and the images rebuilt, the judging of what a crash
state holds, and a run's hold on what it made (its directory, its loop
devices)."""

import hashlib
import io
import os
import pathlib
import shutil
import stat
import sys
import tempfile
import time
import types

import pytest

from matrix import files
from powercut import readme, states, system, trace, workloads


def recorded(events: list[tuple[str, int, bytes]]) -> trace.Trace:
    """The trace the recorder would log for these events, loaded as the
    harness loads it."""
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "trace.bin")
        with open(path, "wb") as out:
            out.write(trace.HEADER)
            for kind, offset, data in events:
                if kind == "W":
                    trace.write_record(out, offset, data)
                elif kind == "F":
                    trace.flush_record(out)
                else:
                    trace.mark_record(out, data.decode())
        return trace.load(path)


# Two writes, a flush, a mark, a torn-able write of three pieces (it
# starts half-way into a 4 KiB piece) and one more, a flush, one last.
EVENTS = [
    ("W", 0, b"a" * 4096),
    ("W", 8192, b"b" * 4096),
    ("F", 0, b""),
    ("M", 0, b"saved"),
    ("W", 2048, b"c" * 8192),
    ("W", 16384, b"d" * 100),
    ("F", 0, b""),
    ("W", 20480, b"e" * 4096),
]
T = recorded(EVENTS)


def test_the_trace_keeps_writes_flushes_and_marks_in_order() -> None:
    assert [w.offset for w in T.writes] == [0, 8192, 2048, 16384, 20480]
    assert T.flushes == [2, 4]
    assert T.marks == {"saved": 1}
    assert [w.index for w in T.epoch(1)] == [2, 3]
    assert [w.index for w in T.durable(2)] == [0, 1, 2, 3]
    assert T.barriers == 3


def test_a_trace_cut_short_is_refused() -> None:
    out = io.BytesIO()
    out.write(trace.HEADER)
    trace.write_record(out, 0, b"x" * 10)
    cut = io.BytesIO(out.getvalue()[:-3])
    with pytest.raises(ValueError, match="cut short"):
        list(trace.records(cut))


def test_a_write_is_cut_at_the_disks_4_kib_boundaries() -> None:
    cut = states.pieces(T.writes[2])
    assert [(offset, len(data)) for offset, data in cut] == [
        (2048, 2048),
        (4096, 4096),
        (8192, 2048),
    ]


def test_states_are_drawn_the_same_for_the_same_seed_and_capped() -> None:
    first = states.draw_all(T, "seed", 12)
    assert first == states.draw_all(T, "seed", 12)
    assert len({(s.barrier, s.chosen) for s in first}) == len(first)
    assert len(first) <= 12 + T.barriers
    # Every barrier starts with its prefix; some states tear a write.
    assert [s for s in first if not s.chosen] == [
        states.State(b, ()) for b in range(T.barriers)
    ]
    assert any(k is not None for s in first for _, k in s.chosen)


@pytest.mark.parametrize(
    "barrier, choice, expected",
    [
        (0, "-", {}),
        (1, "-", {0: b"a" * 4096, 8192: b"b" * 4096}),
        (1, "p2.1", {0: b"a" * 4096, 4096: b"c" * 4096, 8192: b"b" * 4096}),
        (2, "w4", {20480: b"e" * 4096}),
    ],
)
def test_a_state_is_its_barriers_writes_and_its_choice(
    tmp_path: pathlib.Path,
    barrier: int,
    choice: str,
    expected: dict[int, bytes],
) -> None:
    base = tmp_path / "base.img"
    base.write_bytes(b"\0" * 32768)
    state = states.State.parse(barrier, choice)
    assert states.State.parse(barrier, state.choice()) == state
    image = tmp_path / "state.img"
    states.build(str(base), T, state, str(image))
    data = image.read_bytes()
    assert len(data) == 32768
    want = bytearray(32768)
    if barrier >= 1:
        want[0:4096] = b"a" * 4096
        want[8192:12288] = b"b" * 4096
    if barrier >= 2:
        want[2048:10240] = b"c" * 8192
        want[16384:16484] = b"d" * 100
    for offset, piece in expected.items():
        want[offset : offset + len(piece)] = piece
    assert data == bytes(want)
    # Built again: the same bytes.
    again = tmp_path / "again.img"
    states.build(str(base), T, states.State.parse(barrier, choice), str(again))
    assert (
        hashlib.sha256(again.read_bytes()).digest()
        == hashlib.sha256(data).digest()
    )


def test_a_sparse_copy_keeps_the_data_and_the_holes(
    tmp_path: pathlib.Path,
) -> None:
    source = tmp_path / "source"
    with open(source, "wb") as f:
        f.truncate(64 << 20)
        f.seek(40 << 20)
        f.write(b"data")
    states.sparse_copy(str(source), str(tmp_path / "copy"))
    copy = tmp_path / "copy"
    assert copy.stat().st_size == 64 << 20
    assert copy.stat().st_blocks * 512 < 1 << 20  # still sparse
    with open(copy, "rb") as f:
        f.seek(40 << 20)
        assert f.read(4) == b"data"


def spoil_file(d: pathlib.Path, how: str) -> None:
    target = d / "target"
    if how == "new":
        target.write_bytes(workloads.NEW)
    elif how == "missing":
        target.unlink()
    elif how == "empty":
        target.write_bytes(b"")
    elif how == "zeros":
        target.write_bytes(b"\0" * 100)
    elif how == "half":
        target.write_bytes(workloads.NEW[:5000])
    elif how == "mode":
        target.write_bytes(workloads.NEW)
        os.chmod(target, 0o644)


# (what the state holds, whether the save had returned, the kind judged,
# the problems found)
JUDGED = [
    ("old", False, "old", []),
    ("new", True, "new", []),
    ("old", True, "old", ["the old content after the save returned"]),
    ("missing", False, "lost", ["lost: no file"]),
    ("empty", False, "lost", ["lost: empty"]),
    ("zeros", False, "lost", ["lost: 100 zero bytes"]),
    ("half", False, "lost", ["lost: 5000 bytes of neither"]),
    ("mode", True, "new", ["mode 644, not 640"]),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="the owner is set as root")
@pytest.mark.parametrize("how, saved, kind, problems", JUDGED)
def test_a_state_of_the_recipe_is_judged_by_what_it_holds(
    tmp_path: pathlib.Path,
    how: str,
    saved: bool,
    kind: str,
    problems: list[str],
) -> None:
    recipe = workloads.SAVES["recipe"]
    workloads.setup(recipe, str(tmp_path))
    spoil_file(tmp_path, how)
    outcome = workloads.judge(recipe, str(tmp_path), saved)
    assert (outcome.kind, list(outcome.problems)) == (kind, problems)
    # The same state of a save that promises nothing is not a failure.
    lax = workloads.judge(workloads.SAVES["no-fsync"], str(tmp_path), saved)
    assert lax.kind == kind
    assert "the old content after the save returned" not in lax.problems
    # A caller's save is judged by its content alone.
    theirs = workloads.save_named("/their/save.py:save")
    assert workloads.judge(theirs, str(tmp_path), saved).problems == tuple(
        p for p in problems if not p.startswith("mode")
    )


@pytest.mark.parametrize(
    "moves, kind",
    [
        ([], "old"),
        ([("d.new", "d")], "new"),
        ([("d", "gone")], "lost"),
        ([("d.new", "d"), ("d", "gone")], "lost"),
    ],
)
def test_a_state_of_the_directory_save_holds_one_of_the_two(
    tmp_path: pathlib.Path, moves: list[tuple[str, str]], kind: str
) -> None:
    directory = workloads.SAVES["directory"]
    workloads.setup(directory, str(tmp_path))
    for old, new in moves:
        os.replace(tmp_path / old, tmp_path / new)
    assert workloads.judge(directory, str(tmp_path), False).kind == kind


README_TABLE = """
## The table

| file system | save | start | commit | states | old | new | lost | broken |
|---|---|---|---|--:|--:|--:|--:|--:|
| XFS | `recipe` | live | none | 320 | 12 | 308 | 0 | 0 |
| XFS | `recipe` | live | each step | 200 | 50 | 150 | 0 | 0 |
| XFS | `no-fsync` | live | none | 300–320 | 6–8 | 264 | 48–50 | — |
|XFS|`recipe-without-fsyncs-after-swap`|live|none|320|30|290|0|5–9|
|ext4|`recipe-without-file-fsyncs`|live|none|160|88|50|0–22|0–22|
"""

XFS = ("XFS", "recipe", "live", "none")
STEPS = ("XFS", "recipe", "live", "each step")
NO_FSYNC = ("XFS", "no-fsync", "live", "none")
MUTANT = ("XFS", "recipe-without-fsyncs-after-swap", "live", "none")
SOMETIMES = ("ext4", "recipe-without-file-fsyncs", "live", "none")


@pytest.mark.parametrize(
    "measured, found",
    [
        (
            {XFS: (320, 0, 0), NO_FSYNC: (310, 3, 0), MUTANT: (320, 0, 7)},
            [],
        ),
        # A range from 0 holds either way.
        ({SOMETIMES: (160, 0, 0)}, []),
        ({SOMETIMES: (160, 30, 30)}, []),
        (
            {XFS: (320, 1, 1)},
            [
                "XFS, recipe, live, none: the README says 0 lost, the run "
                "had 1",
                "XFS, recipe, live, none: the README says 0 broken, the run "
                "had 1",
            ],
        ),
        # The rows with a commit at each step are rows of their own.
        (
            {STEPS: (210, 2, 2)},
            [
                "XFS, recipe, live, each step: the README says 0 lost, the "
                "run had 2",
                "XFS, recipe, live, each step: the README says 0 broken, the "
                "run had 2",
            ],
        ),
        (
            {NO_FSYNC: (320, 0, 0)},
            [
                "XFS, no-fsync, live, none: the README says 48–50 lost, the "
                "run had none"
            ],
        ),
        (
            {MUTANT: (320, 0, 0)},
            [
                "XFS, recipe-without-fsyncs-after-swap, live, none: the "
                "README says 5–9 broken, the run had none"
            ],
        ),
        (
            {NO_FSYNC: (299, 9, 0)},
            [
                "XFS, no-fsync, live, none: 299 states tried, fewer than the "
                "README's 300–320"
            ],
        ),
        (
            {("btrfs", "recipe", "committed", "none"): (320, 0, 0)},
            ["the README has no row for btrfs, recipe, committed, none"],
        ),
    ],
)
def test_a_run_is_checked_against_the_readmes_table(
    measured: dict[readme.Key, tuple[int, int, int]],
    found: list[str],
) -> None:
    assert readme.problems(README_TABLE, measured) == found


@pytest.mark.skipif(os.geteuid() != 0, reason="the owner is set as root")
@pytest.mark.parametrize(
    ("name", "steps"),
    [
        ("recipe", ["file", "swap", "file", "directory"]),
        ("recipe-without-file-fsyncs", ["swap", "directory"]),
        ("recipe-without-fsyncs-after-swap", ["file", "swap"]),
    ],
)
def test_a_mutant_is_the_recipe_without_its_syncs(
    tmp_path: pathlib.Path,
    name: str,
    steps: list[str],
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    done: list[str] = []

    def fsync(fd: int) -> None:
        kind = "directory" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file"
        done.append(kind)

    def replace(old: str, new: str) -> None:
        os.replace(old, new)
        done.append("swap")

    monkeypatch.setattr(os, "fsync", fsync)
    fake = types.ModuleType("fsclobber")
    fake.replace = replace  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, "fsclobber", fake)
    # The save of this tree, over the module's stand-in.
    monkeypatch.syspath_prepend(workloads.ROOT)
    monkeypatch.delitem(sys.modules, "fsclobber_save", raising=False)
    save = workloads.SAVES[name]
    for form in (0, 1):  # atomic_save(), atomic_writer()
        workloads.setup(save, str(tmp_path))
        done.clear()
        save.call(str(tmp_path), form)
        assert (tmp_path / "target").read_bytes() == workloads.NEW
        assert done == steps


def test_a_run_has_its_directory_to_itself(tmp_path: pathlib.Path) -> None:
    lock = str(tmp_path / "build" / "power-cut.lock")
    with files.locked(lock, wait=False) as first:
        with files.locked(lock, wait=False) as second:
            assert (first, second) == (True, False)
    with files.locked(lock, wait=False) as again:
        assert again


@pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("losetup") is None,
    reason="loop devices are root's",
)
@pytest.mark.parametrize(
    ("attached", "removed", "left"),
    [
        ("disk.img", False, False),
        # Removed under the run (by hand, or by another run's cleanup):
        # still ours, by its inode.
        ("disk.img", True, False),
        # Backed by a file that is not the one this run attached.
        ("other.img", False, True),
    ],
)
def test_only_our_own_loop_device_is_detached(
    tmp_path: pathlib.Path, attached: str, removed: bool, left: bool
) -> None:
    for name in ("disk.img", "other.img"):
        (tmp_path / name).write_bytes(bytes(1 << 20))
    image = tmp_path / "disk.img"
    device = system.run(["losetup", "--find", "--show", str(image)])
    device_name = device.stdout.strip()
    ours = os.stat(image)

    def still_ours() -> bool:
        # By the file behind it: once free, the device may be taken at
        # once by anything else on the machine.
        return system.backed_by(device_name, ours)

    try:
        if removed:
            image.unlink()
        given = (
            ours if attached == "disk.img" else os.stat(tmp_path / attached)
        )
        system.detach(device_name, given)
        # The kernel lets a device go once the last opener (udev's probe
        # of a new device, say) closes it.
        deadline = time.monotonic() + 5
        while still_ours() and not left and time.monotonic() < deadline:
            time.sleep(0.05)
        assert still_ours() == left
    finally:
        system.detach(device_name, ours)
