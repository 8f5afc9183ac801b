"""Save a settings file atomically and durably: write a temporary file
beside it, flush it to disk, swap it in with fsclobber.replace(), then flush
the directory so that the swap is on disk too.

A reader that opens the file at any moment sees either the whole old
content or the whole new content, never a half-written file and never no
file at all.  The saved file keeps the permission bits, owner and group of
the file it replaces, and while it is written nobody can open it who could
not open that file; saving through a symbolic link writes to the link's
target, as open() would.  Run it: python examples/atomic_save.py
"""

import json
import os
import stat
import tempfile
import threading

import fsclobber


def atomic_save(path, data):
    """Write data (bytes) to path so that path is never seen incomplete,
    and the new content is on disk when this returns."""
    # Through a symbolic link, the link's target gets the new content and
    # the link stays.  The temporary file goes beside the target: a rename
    # cannot cross file systems, and fsclobber will not copy.
    target = os.path.realpath(path)
    directory = os.path.dirname(target)
    try:
        old = os.stat(target)
    except FileNotFoundError:
        old = None
    # Replacing a file, the temporary file is private (0600) from the
    # moment it exists, so that nobody who may not open the file can open
    # it while it fills; it takes the file's owner, group and mode once
    # its content is written.  A new file is made as open() would make it,
    # 0666 less the umask: no more open than it will be.
    mode = 0o666 if old is None else 0o600
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        tmp = os.path.join(directory, f".tmp-{os.urandom(6).hex()}")
        try:
            fd = os.open(tmp, flags, mode)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            if old is not None and os.name != "nt":
                # The old file's owner and group where we may set them,
                # then its permission bits (chown clears set-ID bits).
                try:
                    os.fchown(f.fileno(), old.st_uid, old.st_gid)
                except PermissionError:
                    try:
                        os.fchown(f.fileno(), -1, old.st_gid)
                    except PermissionError:
                        pass
                os.fchmod(f.fileno(), stat.S_IMODE(old.st_mode))
            f.flush()
            os.fsync(f.fileno())  # content and mode on disk before the swap
        fsclobber.replace(tmp, target)  # readers see old or new, never neither
    except BaseException:
        # After an interruption that came just after the swap, tmp is gone;
        # that must not replace the exception on its way to the caller.
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    if os.name != "nt":  # Windows cannot open a directory to flush it
        dir_fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(dir_fd)  # the rename itself is now on disk
        finally:
            os.close(dir_fd)


def main():
    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "settings.json")
        atomic_save(path, json.dumps({"version": 0}).encode())
        with open(path) as f:
            print(f"wrote {path}: {f.read()}")

        # A reader keeps opening the file while a writer replaces it.
        seen, missing, torn = set(), 0, 0
        stop = threading.Event()

        def reader():
            nonlocal missing, torn
            while not stop.is_set():
                try:
                    with open(path, "rb") as f:
                        seen.add(json.loads(f.read())["version"])
                except FileNotFoundError:
                    missing += 1
                except ValueError:
                    torn += 1

        thread = threading.Thread(target=reader)
        thread.start()
        saves = 2000
        for version in range(1, saves + 1):
            payload = {"version": version, "padding": "x" * 4096}
            atomic_save(path, json.dumps(payload).encode())
        stop.set()
        thread.join()

        with open(path) as f:
            final = json.load(f)["version"]
        print(f"replaced it {saves} times; final version {final}")
        print(
            f"the reader saw {len(seen)} distinct versions, "
            f"found the file missing {missing} times "
            f"and half-written {torn} times"
        )
        print("leftover files:", sorted(os.listdir(workdir)))
        if missing or torn or final != saves:
            raise SystemExit("atomic save failed")


if __name__ == "__main__":
    main()
