"""Save a file so that it is never seen half-written, is on disk when the
save returns, and is no more open to anyone than the file it replaces.

    from fsclobber_save import atomic_save, atomic_writer

    atomic_save("settings.json", b'{"theme": "dark"}')
    atomic_save("notes.txt", "caf\\xe9\\n", encoding="utf-8")
    with atomic_writer("table.csv", "w", encoding="utf-8") as f:
        for row in rows:
            f.write(row)

Each save writes a temporary file beside the target, flushes it to disk,
swaps it in with fsclobber.replace() and flushes it and the directory.  A
reader sees the whole old content or the whole new, never a part and never
no file; after a power cut the file holds one of the two, and the new one
once the save has returned.

What it keeps, or refuses to go on without.  A file that exists keeps its
owner, group, permission bits (set-ID bits too), POSIX ACL and user.*
extended attributes.  Where one of them cannot be kept (a group the
caller is not a member of, an owner only root may give), or where the
file has other names (hard links, which would keep the old content), the
save raises SaveRefused and leaves the file and the directory as they
were.  A new file is made as open() would make it: 0666 less the umask,
or the directory's default ACL.

Where others may write.  The path is resolved once, component by
component, and everything after that is done relative to the directory it
found, through a descriptor: no name is looked up again through a link.
In a directory that is sticky or that its group or everyone may write to,
the save follows a symbolic link, and replaces an existing file, only if
it belongs to the caller or to root; it makes its temporary file
exclusively, never through a link, and checks that it is still the file it
made just before the swap.

Linux only: the swap goes through /proc/self/fd, so that it happens in the
directory the save opened, whatever has been renamed since.
"""

from __future__ import annotations

import codecs
import contextlib
import errno
import os
import stat
from typing import (
    IO,
    Any,
    BinaryIO,
    ContextManager,
    Iterator,
    Literal,
    NamedTuple,
    TextIO,
    Union,
    overload,
)

import fsclobber

__all__ = ["SaveRefused", "atomic_save", "atomic_writer"]

# What a path may be given as.
StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# What makes a directory one that others may change: anyone but its owner
# may add, remove or rename names in it (or, with the sticky bit, their own).
_SHARED = stat.S_ISVTX | stat.S_IWGRP | stat.S_IWOTH
_SETID = stat.S_ISUID | stat.S_ISGID
_ACL = "system.posix_acl_access"
_LINKS = 40  # as many symbolic links as the kernel follows in one path
# A descriptor that names a file without opening it for reading or writing
# (it needs no permission on the file itself).  PyPy's os lacks the name;
# the value is Linux's on every architecture this module is built for.
_O_PATH = getattr(os, "O_PATH", 0o10000000)
_DIRECTORY = _O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_TEMPORARY = (
    os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
)
_MODES = ("w", "wt", "wb")


class SaveRefused(PermissionError):
    """The save would have opened the file to someone, left other names
    on the old content, or trusted another user's link or file: it stopped
    before the swap, and the file and its directory are as they were."""


class _Old(NamedTuple):
    """What the save keeps of the file it replaces."""

    st: os.stat_result
    acl: bytes | None
    xattrs: dict[str, bytes]


def _refused(path: str, why: str) -> SaveRefused:
    return SaveRefused(errno.EPERM, why, path)


def _error(exc: OSError, path: str) -> OSError:
    """exc again, naming the path the caller gave (not one component)."""
    return OSError(exc.errno, exc.strerror, path)


def _proc(fd: int, name: str = "") -> str:
    """The name of fd's file, or of name in fd's directory, that reaches
    it through the descriptor rather than through any path."""
    return f"/proc/self/fd/{fd}/{name}" if name else f"/proc/self/fd/{fd}"


def _same(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _trust(directory: int, st: os.stat_result, what: str, path: str) -> None:
    """Refuse what st describes (a link to follow, a file to replace) in
    the directory open as `directory` if others may change that directory
    and it belongs to neither the caller nor root: another user put it
    there for the save to find."""
    if st.st_uid in (os.geteuid(), 0):
        return
    if os.fstat(directory).st_mode & _SHARED:
        raise _refused(
            path,
            f"{what} of uid {st.st_uid}'s, in a directory others may write "
            "to: not trusted",
        )


def _resolve(path: str) -> tuple[int, str]:
    """The directory holding the file that path names, open as an O_PATH
    descriptor (the caller's to close), and the file's name in it.  Links
    are followed by the save itself, each one checked by _trust()."""
    if not path:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    if path.endswith("/") or os.path.basename(path) in (".", ".."):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    todo = _components(path)
    fd = os.open("/" if path.startswith("/") else ".", _DIRECTORY)
    links = 0
    try:
        while True:
            name = todo.pop()
            if name == "..":
                fd = _enter(fd, name)
                continue
            try:
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                if not todo:
                    return fd, name  # a new file
                raise
            if stat.S_ISLNK(st.st_mode):
                _trust(fd, st, "a symbolic link", path)
                links += 1
                if links > _LINKS:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
                target = os.readlink(name, dir_fd=fd)
                if target.startswith("/"):
                    fd = _enter(fd, "/")
                todo.extend(_components(target))
                if not todo or todo[0] == "..":
                    raise IsADirectoryError(
                        errno.EISDIR, os.strerror(errno.EISDIR), path
                    )
                continue
            if not todo:
                return fd, name
            fd = _enter(fd, name)
    except OSError as exc:
        os.close(fd)
        if isinstance(exc, SaveRefused) or exc.filename == path:
            raise
        raise _error(exc, path) from None
    except BaseException:
        os.close(fd)
        raise


def _components(path: str) -> list[str]:
    """path's names, last first, as _resolve() takes them from the end."""
    return [n for n in reversed(path.split("/")) if n not in ("", ".")]


def _enter(fd: int, name: str) -> int:
    """The directory name in fd's, open in its place; fd is closed."""
    entered = os.open(name, _DIRECTORY, dir_fd=fd)
    fd, old = entered, fd
    os.close(old)
    return fd


def _examine(directory: int, name: str, path: str) -> _Old | None:
    """What the save must keep of the file it will replace, or None where
    there is none yet; SaveRefused where it must not replace it."""
    try:
        fd = os.open(
            name, _O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory
        )
    except FileNotFoundError:
        return None
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(
                errno.EISDIR, os.strerror(errno.EISDIR), path
            )
        if stat.S_ISLNK(st.st_mode):
            raise _refused(path, "it became a symbolic link during the save")
        if not stat.S_ISREG(st.st_mode):
            raise _refused(path, "not a regular file: the save replaces files")
        if st.st_nlink > 1:
            raise _refused(
                path,
                f"it has {st.st_nlink} names (hard links), and the others "
                "would keep the old content",
            )
        _trust(directory, st, "a file", path)
        acl, xattrs = _attributes(fd, path)
        return _Old(st, acl, xattrs)
    finally:
        os.close(fd)


def _attributes(fd: int, path: str) -> tuple[bytes | None, dict[str, bytes]]:
    """The access ACL and the user.* extended attributes of fd's file."""
    try:
        names = os.listxattr(_proc(fd))
    except OSError as exc:
        if exc.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            return None, {}  # a file system without them
        raise _error(exc, path) from None
    acl = None
    xattrs = {}
    for attribute in names:
        if attribute != _ACL and not attribute.startswith("user."):
            continue
        try:
            value = os.getxattr(_proc(fd), attribute)
        except OSError as exc:
            if exc.errno == errno.ENODATA:  # removed since it was listed
                continue
            raise _refused(
                path, f"cannot read its {attribute} to keep it: {exc.strerror}"
            ) from None
        if attribute == _ACL:
            acl = value
        else:
            xattrs[attribute] = value
    return acl, xattrs


def _keep(fd: int, old: _Old, path: str) -> None:
    """Give the temporary file fd the owner, group, extended attributes,
    ACL and permission bits of the file it replaces, all but its set-ID
    bits, or raise SaveRefused.  In this order: setting an ACL or a group
    may clear set-ID bits, so they come last (_set_id())."""
    mine = os.fstat(fd)
    uid = old.st.st_uid if old.st.st_uid != mine.st_uid else -1
    gid = old.st.st_gid if old.st.st_gid != mine.st_gid else -1
    if (uid, gid) != (-1, -1):
        try:
            os.fchown(fd, uid, gid)
        except PermissionError:
            what = f"owner, uid {uid}" if uid != -1 else f"group, gid {gid}"
            raise _refused(path, f"cannot keep its {what}") from None
    for attribute, value in sorted(old.xattrs.items()):
        try:
            os.setxattr(fd, attribute, value)
        except OSError as exc:
            raise _refused(
                path, f"cannot keep its {attribute}: {exc.strerror}"
            ) from None
    if old.acl is not None:
        try:
            os.setxattr(fd, _ACL, old.acl)
        except OSError as exc:
            raise _refused(
                path, f"cannot keep its ACL: {exc.strerror}"
            ) from None
    else:
        # The directory's default ACL, which the temporary file took when
        # it was made, is not the file's.
        with contextlib.suppress(OSError):
            os.removexattr(fd, _ACL)
    os.fchmod(fd, stat.S_IMODE(old.st.st_mode) & ~_SETID)
    _check(fd, old, path, _SETID)


def _set_id(fd: int, old: _Old, path: str) -> None:
    """Put the old file's set-ID bits, if it has any, on fd's file, whose
    content and other rules are on disk already, and flush them there too.
    They go on as late as they can, just before the swap: a save cut off
    after this leaves a set-ID copy of the new content behind."""
    if old.st.st_mode & _SETID:
        os.fchmod(fd, stat.S_IMODE(old.st.st_mode))
        _check(fd, old, path, 0)
        os.fsync(fd)


def _check(fd: int, old: _Old, path: str, ignored: int) -> None:
    """Refuse unless fd's file has what _keep() gave it, but the mode bits
    `ignored`: the kernel drops some without an error (the set-group-ID
    bit, for a caller outside the file's group)."""
    st = os.fstat(fd)
    mode = stat.S_IMODE(old.st.st_mode) & ~ignored
    if stat.S_IMODE(st.st_mode) != mode:
        lost = mode & ~stat.S_IMODE(st.st_mode)
        what = {
            stat.S_ISGID: "set-group-ID bit",
            stat.S_ISUID: "set-user-ID bit",
        }.get(lost, f"mode {mode:o}")
        raise _refused(path, f"cannot keep its {what}")
    if (st.st_uid, st.st_gid) != (old.st.st_uid, old.st.st_gid):
        raise _refused(path, "cannot keep its owner and group")
    if old.acl is not None and _acl(fd) != old.acl:
        raise _refused(path, "cannot keep its ACL")


def _acl(fd: int) -> bytes | None:
    try:
        return os.getxattr(fd, _ACL)
    except OSError:
        return None


class _Save:
    """One save in progress: the directory it resolved, the name it
    replaces there, and its temporary file, open as `fd`."""

    def __init__(self, path: StrOrBytesPath) -> None:
        self.path = os.fsdecode(os.fspath(path))
        self.fd = -1
        self.temporary = ""
        self.directory, self.name = _resolve(self.path)
        try:
            if not _same(
                os.stat(_proc(self.directory)), os.fstat(self.directory)
            ):
                raise OSError(
                    errno.ENOENT,
                    "the save renames through /proc/self/fd, which is not "
                    "there",
                    self.path,
                )
            old = _examine(self.directory, self.name, self.path)
            # Replacing a file, the temporary file is private until it has
            # its content and takes the file's rules; a new file is made as
            # open() would make it (the umask, or the default ACL).
            self._make(0o666 if old is None else 0o600)
            self.made = os.fstat(self.fd)
        except BaseException:
            self.abort()
            raise

    def _make(self, mode: int) -> None:
        while True:
            name = f".tmp-{os.urandom(6).hex()}"
            try:
                self.fd = os.open(
                    name, _TEMPORARY, mode, dir_fd=self.directory
                )
            except FileExistsError:
                continue
            except OSError as exc:
                raise _error(exc, self.path) from None
            self.temporary = name
            return

    def commit(self) -> None:
        """Give the temporary file the rules of the file it replaces (as it
        is now), flush it, swap it in, and flush it and the directory."""
        # Examined again, as it is now: it may have been replaced since
        # (then its rules are the ones to keep), or removed (then the
        # temporary file stays as private as it was made).
        old = _examine(self.directory, self.name, self.path)
        if old is not None:
            _keep(self.fd, old, self.path)
        os.fsync(self.fd)  # content and rules on disk before the swap
        if old is not None:
            _set_id(self.fd, old, self.path)
        if not self._ours():
            raise _refused(
                self.path,
                f"its temporary file {self.temporary} was replaced by "
                "someone else's during the save",
            )
        fsclobber.replace(
            _proc(self.directory, self.temporary),
            _proc(self.directory, self.name),
        )
        self.temporary = ""
        swapped, self.fd = self.fd, -1
        try:
            # Flushed again under its new name: a file system may write a
            # renamed file out as it last committed it, so a commit that
            # fell before its owner and mode were set would bring back the
            # temporary file's (btrfs on Linux 6.1 does).
            os.fsync(swapped)
        finally:
            os.close(swapped)
        flushed = os.open(
            ".",
            os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC,
            dir_fd=self.directory,
        )
        try:
            os.fsync(flushed)  # the swap itself is now on disk
        finally:
            os.close(flushed)
        fd, self.directory = self.directory, -1
        os.close(fd)

    def _ours(self) -> bool:
        try:
            st = os.stat(
                self.temporary, dir_fd=self.directory, follow_symlinks=False
            )
        except FileNotFoundError:
            return False
        return _same(st, self.made)

    def abort(self) -> None:
        """Remove the temporary file (only if it is still the one made) and
        close what is open; nothing raised here hides the caller's
        error."""
        with contextlib.suppress(OSError):
            if self.temporary and self._ours():
                os.unlink(self.temporary, dir_fd=self.directory)
        fds = (self.fd, self.directory)
        self.fd = self.directory = -1
        for fd in fds:
            if fd >= 0:
                with contextlib.suppress(OSError):
                    os.close(fd)


@contextlib.contextmanager
def _writer(
    path: StrOrBytesPath,
    mode: str,
    encoding: str | None,
    errors: str | None,
    newline: str | None,
) -> Iterator[IO[Any]]:
    if mode not in _MODES:
        raise ValueError(f"mode must be 'w', 'wt' or 'wb', not {mode!r}")
    if "b" in mode and (encoding, errors, newline) != (None, None, None):
        raise ValueError("binary mode takes no encoding, errors or newline")
    if "b" not in mode:
        if encoding is None:
            raise TypeError("text mode needs an encoding, such as 'utf-8'")
        codecs.lookup(encoding)  # an unknown one, before anything is made
    save = _Save(path)
    try:
        with os.fdopen(
            os.dup(save.fd),
            mode,
            encoding=encoding,
            errors=errors,
            newline=newline,
        ) as f:
            yield f
        save.commit()
    except BaseException:
        save.abort()
        raise


@overload
def atomic_writer(
    path: StrOrBytesPath,
    mode: Literal["wb"] = "wb",
) -> ContextManager[BinaryIO]: ...


@overload
def atomic_writer(
    path: StrOrBytesPath,
    mode: Literal["w", "wt"],
    *,
    encoding: str,
    errors: str | None = None,
    newline: str | None = None,
) -> ContextManager[TextIO]: ...


def atomic_writer(
    path: StrOrBytesPath,
    mode: str = "wb",
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> ContextManager[IO[Any]]:
    """A file to write the new content of path into, in binary mode ("wb")
    or in text mode ("w", with an encoding).  When the with block ends
    normally, path is replaced by what was written, as atomic_save()
    replaces it; when it raises, path is left as it was and the
    temporary file is removed."""
    return _writer(path, mode, encoding, errors, newline)


def atomic_save(
    path: StrOrBytesPath,
    data: bytes | bytearray | memoryview | str,
    encoding: str | None = None,
) -> None:
    """Replace the file path with data (bytes, or str with an encoding):
    atomically, durably, keeping the file's access rules, or refuse
    (SaveRefused) and change nothing."""
    if isinstance(data, str):
        if encoding is None:
            raise TypeError("str data needs an encoding, such as 'utf-8'")
        data = data.encode(encoding)
    elif encoding is not None:
        raise TypeError("an encoding is for str data only")
    with atomic_writer(path, "wb") as f:
        f.write(data)
