"""The saves under test, and what each must leave behind.

Each workload replaces a file (or a directory) with fsclobber.replace():

    recipe      the README's atomic save, examples/atomic_save.py's own
                function: the file synced, replaced, the directory synced
    no-fsync    written and replaced, nothing synced
    file-fsync  the file synced and replaced, the directory not synced
    directory   an empty directory replaced by another, the directory
                above synced

Run as a script by the interpreter under test, it makes the save in a
mounted file system and writes marks ("saving", "saved") to the recorder:

    python workloads.py NAME DIRECTORY MARKS [COMMIT-WAIT]

after the save it syncs an unrelated file, which forces the file system's
journal or log out, and again after waiting past the periodic commit
(umount and sync write data before metadata, which would hide a loss).
Imported by the harness (no fsclobber needed then), it makes the files
each workload starts from, and judges what a crash state holds.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import stat
import sys
import time
from dataclasses import dataclass
from types import ModuleType

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXAMPLE = os.path.join(ROOT, "examples", "atomic_save.py")

# Several 4 KiB pieces each, so that a torn write shows.
OLD = b"the old content, line by line\n" * 450
NEW = b"THE NEW CONTENT, LINE BY LINE\n" * 520
MODE, UID, GID = 0o640, 1234, 5678
OLD_DIR_MODE, NEW_DIR_MODE = 0o711, 0o750


@dataclass(frozen=True)
class Outcome:
    kind: str  # "old", "new" or "lost"
    detail: str = ""  # for a loss: what was found
    problems: tuple[str, ...] = ()  # the invariant broken beside


# --- the saves (in the interpreter under test) ---------------------------


def module_under_test() -> ModuleType:
    return importlib.import_module("fsclobber")


def save_recipe(directory: str) -> None:
    """The README's recipe: examples/atomic_save.py's own function."""
    found = importlib.util.spec_from_file_location("atomic_save", EXAMPLE)
    assert found and found.loader
    example = importlib.util.module_from_spec(found)
    found.loader.exec_module(example)
    example.atomic_save(os.path.join(directory, "target"), NEW)


def _write_tmp(directory: str, sync: bool) -> str:
    tmp = os.path.join(directory, "target.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.fchown(fd, UID, GID)
        os.fchmod(fd, MODE)
        os.write(fd, NEW)
        if sync:
            os.fsync(fd)
    finally:
        os.close(fd)
    return tmp


def save_no_fsync(directory: str) -> None:
    tmp = _write_tmp(directory, sync=False)
    module_under_test().replace(tmp, os.path.join(directory, "target"))


def save_file_fsync(directory: str) -> None:
    tmp = _write_tmp(directory, sync=True)
    module_under_test().replace(tmp, os.path.join(directory, "target"))


def save_directory(directory: str) -> None:
    module_under_test().replace(
        os.path.join(directory, "d.new"), os.path.join(directory, "d")
    )
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


SAVES = {
    "recipe": save_recipe,
    "no-fsync": save_no_fsync,
    "file-fsync": save_file_fsync,
    "directory": save_directory,
}
# The workloads that promise the new content once saved.
DURABLE = ("recipe", "directory")


def force_logs(directory: str, name: str) -> None:
    """Sync a new, unrelated file: the file system's journal or log goes
    out with it, and with the directory entries it needs, everything else
    of the directory that is pending (the rename included)."""
    fd = os.open(
        os.path.join(directory, name), os.O_WRONLY | os.O_CREAT, 0o644
    )
    try:
        os.write(fd, b"unrelated\n")
        os.fsync(fd)
    finally:
        os.close(fd)


def main() -> None:
    name, directory, marks = sys.argv[1:4]
    wait = float(sys.argv[4]) if len(sys.argv) > 4 else 6.0

    def mark(text: str) -> None:
        fd = os.open(marks, os.O_WRONLY)
        try:
            os.write(fd, text.encode() + b"\n")
        finally:
            os.close(fd)

    mark("saving")
    SAVES[name](directory)
    mark("saved")
    # The logs forced at once, while the data may still be on its way
    # (btrfs logs the renamed file without its data then), and again
    # after the periodic commit (ext4's, after 5 seconds) has written the
    # metadata without it.
    force_logs(directory, "unrelated-1")
    mark("forced")
    time.sleep(wait)
    force_logs(directory, "unrelated-2")
    mark("forced again")


# --- the files each starts from, and the judging (in the harness) -------


def setup(name: str, directory: str) -> None:
    """The files a workload starts from, made in a mounted file system."""
    with open(os.path.join(directory, "other"), "wb") as f:
        f.write(b"unrelated\n")
    if name == "directory":
        os.mkdir(os.path.join(directory, "d"), OLD_DIR_MODE)
        os.mkdir(os.path.join(directory, "d.new"), NEW_DIR_MODE)
        os.chmod(os.path.join(directory, "d"), OLD_DIR_MODE)
        os.chmod(os.path.join(directory, "d.new"), NEW_DIR_MODE)
        return
    target = os.path.join(directory, "target")
    with open(target, "wb") as f:
        f.write(OLD)
    os.chown(target, UID, GID)
    os.chmod(target, MODE)


def judge(
    name: str, directory: str, saved: bool, durable: bool | None = None
) -> Outcome:
    """What a crash state holds: the old content, the new, or neither; and
    what of the invariant it breaks (saved: the state comes after the save
    returned, which a durable save must show; durable: whether it is
    judged as one, by default as the workload promises)."""
    if durable is None:
        durable = name in DURABLE
    if name == "directory":
        outcome = _judge_directory(directory)
    else:
        outcome = _judge_file(name, directory)
    problems = list(outcome.problems)
    if outcome.kind == "lost":
        problems.append(f"lost: {outcome.detail}")
    if saved and durable and outcome.kind == "old":
        problems.append("the old content after the save returned")
    return Outcome(outcome.kind, outcome.detail, tuple(problems))


def _judge_file(name: str, directory: str) -> Outcome:
    target = os.path.join(directory, "target")
    try:
        st = os.lstat(target)
        with open(target, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return Outcome("lost", "no file")
    if data == OLD:
        kind = "old"
    elif data == NEW:
        kind = "new"
    elif not data:
        return Outcome("lost", "empty")
    elif data.count(0) == len(data):
        return Outcome("lost", f"{len(data)} zero bytes")
    else:
        return Outcome("lost", f"{len(data)} bytes of neither")
    problems = []
    if stat.S_IMODE(st.st_mode) != MODE:
        problems.append(f"mode {stat.S_IMODE(st.st_mode):o}, not {MODE:o}")
    if (st.st_uid, st.st_gid) != (UID, GID):
        problems.append(f"owner {st.st_uid}:{st.st_gid}, not {UID}:{GID}")
    return Outcome(kind, problems=tuple(problems))


def _judge_directory(directory: str) -> Outcome:
    def mode(name: str) -> int | None:
        try:
            st = os.lstat(os.path.join(directory, name))
        except FileNotFoundError:
            return None
        return stat.S_IMODE(st.st_mode) if stat.S_ISDIR(st.st_mode) else -1

    d, new = mode("d"), mode("d.new")
    if (d, new) == (OLD_DIR_MODE, NEW_DIR_MODE):
        return Outcome("old")
    if (d, new) == (NEW_DIR_MODE, None):
        return Outcome("new")
    return Outcome("lost", f"d {d and oct(d)}, d.new {new and oct(new)}")


if __name__ == "__main__":
    main()
