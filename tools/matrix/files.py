"""Files that other runs may read, written safely.

Every such file is written under a temporary name of the writer's own, in
the same directory, and renamed into place, so that a reader sees the old
file or the whole new one and two writers never share a name.  What is
made once and kept (a chroot, an environment) is made under a lock of its
own and counts as made only once its stamp is in place.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import stat
import tempfile
from collections.abc import Iterator


def cache_dir() -> str:
    """Where what the tools make is kept and reused: chroots, interpreters,
    environments, sources, the tools' own environment."""
    return os.environ.get("FSCLOBBER_CACHE") or "/var/cache/fsclobber"


def write_atomic(path: str, data: str | bytes, mode: int = 0o644) -> None:
    """Put data at path through a temporary name of this writer's own."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(
        dir=directory, prefix=f".{os.path.basename(path)}.", suffix=".new"
    )
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


def copy_atomic(source: str, path: str) -> None:
    """Copy the file source to path through a temporary name of this
    writer's own beside it (a move across file systems is a copy, which a
    reader could otherwise see half done)."""
    with open(source, "rb") as f:
        write_atomic(path, f.read())


def read(path: str) -> str | None:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


@contextlib.contextmanager
def locked(path: str, *, wait: bool = True) -> Iterator[bool]:
    """Hold an exclusive lock on the lock file at path (made if missing)
    for the duration of the block; whether it is held (without wait, not
    where another process holds it already)."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except BlockingIOError:
            yield False
            return
        yield True
    finally:
        os.close(fd)  # releases the lock


def mounted_under(directory: str) -> list[str]:
    """The mount points at or below directory, as this process sees them."""
    prefix = os.path.realpath(directory).rstrip("/") + "/"
    points = []
    with open("/proc/self/mounts", encoding="utf-8") as f:
        for line in f:
            point = line.split()[1].replace("\\040", " ")
            if (point.rstrip("/") + "/").startswith(prefix):
                points.append(point)
    return points


def remove_tree(directory: str) -> None:
    """Remove a directory tree, refusing if anything is mounted in it, and
    never crossing into another file system."""
    if not os.path.lexists(directory):
        return
    points = mounted_under(directory)
    if points:
        raise RuntimeError(
            f"{points[0]} is mounted under {directory}; not removing it"
        )
    # Nor into another file system that the check above could not see.
    _remove(directory, os.lstat(directory).st_dev)


def _remove(path: str, device: int) -> None:
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode):  # a link is removed, not followed
        os.unlink(path)
        return
    if st.st_dev != device:
        raise RuntimeError(f"{path} is another file system; not removing it")
    with os.scandir(path) as entries:
        names = [e.path for e in entries]
    for name in names:
        _remove(name, device)
    os.rmdir(path)
