"""The saves under test, and what each must leave behind.

Each save is one entry of SAVES: what it replaces (a file, or a
directory), how it is made, and what it promises.  Each replaces with
fsclobber.replace():

    recipe      the save users import, fsclobber_save: the file synced,
                replaced, the directory synced; atomic_save() in a case's
                first recording, the atomic_writer() context manager in
                its second
    no-fsync    written and replaced, nothing synced
    file-fsync  the file synced and replaced, the directory not synced
    directory   an empty directory replaced by another, the directory
                above synced
    in-place    the file itself truncated, written and synced, with no
                rename: the most common unsafe save, which the harness
                must catch losing the file on each file system (a commit
                between the truncate and the write leaves it empty)
    recipe-without-file-fsyncs, recipe-without-fsyncs-after-swap
                the recipe with the file's two syncs (before the swap and
                after it), or both of its syncs after the swap (the
                file's and the directory's), taken out of fsclobber_save's
                source: the harness's own mutants, which it must catch
                breaking the recipe's promise somewhere

and a caller's own save function, named FILE:FUNCTION, is called as the
recipe is, function(path, data), and judged by what a durable save
promises of the file's content.

Each save starts from one of two states of the file system (STARTS):

    committed   the files it starts from made and synced on another mount,
                all of it committed before the recording
    live        as a running program leaves it: on the recorded mount, a
                recipe save of a neighbour file and a new file written and
                synced in the same directory just before (btrfs then has
                the directory in its fsync log, in the current transaction)

Run as a script by the interpreter under test, it makes the save in a
mounted file system and writes marks ("saving", "saved") to the recorder:

    python workloads.py NAME START DIRECTORY MARKS COMMIT-WAIT RECORDING

after the save it syncs an unrelated file, which forces the file system's
journal or log out, and again after waiting past the file system's
periodic commit (umount and sync write data before metadata, which would
hide a loss).  Imported by the harness (no fsclobber needed then), it makes
the files each save starts from, and judges what a crash state holds.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import stat
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from types import ModuleType

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Several 4 KiB pieces each, so that a torn write shows.
OLD = b"the old content, line by line\n" * 450
NEW = b"THE NEW CONTENT, LINE BY LINE\n" * 520
MODE, UID, GID = 0o640, 1234, 5678
OLD_DIR_MODE, NEW_DIR_MODE = 0o711, 0o750

STARTS = ("committed", "live")


@dataclass(frozen=True)
class Outcome:
    kind: str  # "old", "new" or "lost"
    detail: str = ""  # for a loss: what was found
    problems: tuple[str, ...] = ()  # the invariant broken beside


# --- the saves (in the interpreter under test) ---------------------------


def module_under_test() -> ModuleType:
    return importlib.import_module("fsclobber")


def shipped() -> ModuleType:
    """The save users import, of the interpreter under test."""
    return importlib.import_module("fsclobber_save")


def save_with(module: ModuleType, path: str, data: bytes, form: int) -> None:
    """module's save of data to path: atomic_save() (form 0), or the
    atomic_writer() context manager (form 1)."""
    if form % 2 == 0:
        module.atomic_save(path, data)
        return
    with module.atomic_writer(path, "wb") as f:
        f.write(data)


def mutant(*statements: str) -> Callable[[str, int], None]:
    """The recipe with each of statements (its syncs) made a no-op."""

    def save(directory: str, form: int) -> None:
        path = shipped().__file__
        assert path is not None
        with open(path, encoding="utf-8") as f:
            source = f.read()
        for statement in statements:
            if source.count(statement) != 1:
                raise SystemExit(
                    f"{path} no longer has one {statement!r}: the mutant "
                    "that leaves it out cannot be made"
                )
            source = source.replace(statement, "None")
        broken = ModuleType("fsclobber_save_mutant")
        broken.__file__ = path
        code = compile(source, path, "exec")
        exec(code, broken.__dict__)
        save_with(broken, os.path.join(directory, "target"), NEW, form)

    return save


def save_recipe(directory: str, form: int) -> None:
    save_with(shipped(), os.path.join(directory, "target"), NEW, form)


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


def save_no_fsync(directory: str, form: int) -> None:
    tmp = _write_tmp(directory, sync=False)
    module_under_test().replace(tmp, os.path.join(directory, "target"))


def save_file_fsync(directory: str, form: int) -> None:
    tmp = _write_tmp(directory, sync=True)
    module_under_test().replace(tmp, os.path.join(directory, "target"))


def save_directory(directory: str, form: int) -> None:
    module_under_test().replace(
        os.path.join(directory, "d.new"), os.path.join(directory, "d")
    )
    sync_directory(directory)


def save_in_place(directory: str, form: int) -> None:
    fd = os.open(os.path.join(directory, "target"), os.O_WRONLY | os.O_TRUNC)
    try:
        os.write(fd, NEW)
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_directory(directory: str) -> None:
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def caller(given: str) -> Callable[[str, int], None]:
    """A caller's save, FILE:FUNCTION, called as the recipe is."""
    path, _, function = given.rpartition(":")
    found = importlib.util.spec_from_file_location("user_save", path)
    if not found or not found.loader or not function:
        raise SystemExit(f"not FILE:FUNCTION, or no such file: {given}")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    save = getattr(module, function)

    def call(directory: str, form: int) -> None:
        save(os.path.join(directory, "target"), NEW)

    return call


@dataclass(frozen=True)
class Save:
    """One save: what it replaces ("file": target, "directory": d by
    d.new), how it is made (in the interpreter under test, given the
    directory and the recording's number, which picks the form of a save
    that has two), whether it promises the new content once it returned,
    whether the file's mode and owner are part of that promise, whether it
    is a mutant of the recipe (recorded once: one state that breaks the
    promise shows it), where the harness must catch it breaking its
    promise ("somewhere", or on "every" file system; "": it must not
    break it), and the states it starts from."""

    name: str
    replaces: str
    call: Callable[[str, int], None]
    durable: bool
    keeps_owner: bool = True
    mutant: bool = False
    caught: str = ""
    starts: tuple[str, ...] = STARTS


SAVES = {
    s.name: s
    for s in (
        Save("recipe", "file", save_recipe, durable=True),
        Save("no-fsync", "file", save_no_fsync, durable=False),
        Save("file-fsync", "file", save_file_fsync, durable=False),
        Save("directory", "directory", save_directory, durable=True),
        Save("in-place", "file", save_in_place, durable=True, caught="every"),
        # Each breaks the recipe's promise, from either start; they are
        # made from the live one, which is the harder.
        Save(
            "recipe-without-file-fsyncs",
            "file",
            mutant("os.fsync(self.fd)", "os.fsync(swapped)"),
            durable=True,
            mutant=True,
            caught="somewhere",
            starts=("live",),
        ),
        Save(
            "recipe-without-fsyncs-after-swap",
            "file",
            mutant("os.fsync(swapped)", "os.fsync(flushed)"),
            durable=True,
            mutant=True,
            caught="somewhere",
            starts=("live",),
        ),
    )
}


def save_named(name: str) -> Save:
    """A save of SAVES, or a caller's own, named FILE:FUNCTION (its
    content judged as a durable save's)."""
    if name in SAVES:
        return SAVES[name]
    if ":" not in name:
        raise KeyError(name)
    return Save(
        name,
        "file",
        lambda directory, form: caller(name)(directory, form),
        durable=True,
        keeps_owner=False,
    )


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


def live(directory: str) -> None:
    """What a running program did in the directory a moment before its
    save: saved a neighbour file with the recipe, and made a new file and
    synced it."""
    shipped().atomic_save(os.path.join(directory, "neighbour"), b"next\n")
    force_logs(directory, "fresh")


def main() -> None:
    name, start, directory, marks, wait, recording = sys.argv[1:7]

    def mark(text: str) -> None:
        fd = os.open(marks, os.O_WRONLY)
        try:
            os.write(fd, text.encode() + b"\n")
        finally:
            os.close(fd)

    save = save_named(name)
    if start == "live":
        live(directory)
    mark("saving")
    save.call(directory, int(recording))
    mark("saved")
    # The logs forced at once, while the data may still be on its way
    # (btrfs logs the renamed file without its data then), and again
    # after the file system's periodic commit has written the metadata
    # without it.
    force_logs(directory, "unrelated-1")
    mark("forced")
    time.sleep(float(wait))
    force_logs(directory, "unrelated-2")
    mark("forced again")


# --- the files each starts from, and the judging (in the harness) -------


def setup(save: Save, directory: str) -> None:
    """The files a save starts from, made in a mounted file system."""
    with open(os.path.join(directory, "other"), "wb") as f:
        f.write(b"unrelated\n")
    with open(os.path.join(directory, "neighbour"), "wb") as f:
        f.write(b"first\n")
    if save.replaces == "directory":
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
    save: Save, directory: str, saved: bool, durable: bool | None = None
) -> Outcome:
    """What a crash state holds: the old content, the new, or neither; and
    what of the invariant it breaks (saved: the state comes after the save
    returned, which a durable save must show; durable: whether it is
    judged as one, by default as the save promises)."""
    if durable is None:
        durable = save.durable
    if save.replaces == "directory":
        outcome = _judge_directory(directory)
    else:
        outcome = _judge_file(directory, save.keeps_owner)
    problems = list(outcome.problems)
    if outcome.kind == "lost":
        problems.append(f"lost: {outcome.detail}")
    if saved and durable and outcome.kind == "old":
        problems.append("the old content after the save returned")
    return Outcome(outcome.kind, outcome.detail, tuple(problems))


def _judge_file(directory: str, keeps_owner: bool) -> Outcome:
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
    if keeps_owner and stat.S_IMODE(st.st_mode) != MODE:
        problems.append(f"mode {stat.S_IMODE(st.st_mode):o}, not {MODE:o}")
    if keeps_owner and (st.st_uid, st.st_gid) != (UID, GID):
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
