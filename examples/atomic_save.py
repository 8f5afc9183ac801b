"""Save a settings file atomically and durably: write a temporary file
beside it, flush it to disk, swap it in with fsclobber.replace(), then flush
the directory so that the swap is on disk too.

A reader that opens the file at any moment sees either the whole old
content or the whole new content, never a half-written file and never no
file at all.  Run it: python examples/atomic_save.py
"""

import json
import os
import tempfile
import threading

import fsclobber


def fsync_directory(directory):
    """Flush a directory, so that a rename in it survives a power loss: the
    rename changes the directory, not the file, and until the directory is
    on disk a crash may bring back the old name."""
    if os.name == "nt":
        return  # Windows cannot open a directory as a file to flush it.
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def atomic_save(path, data):
    """Write data (bytes) to path so that path is never seen incomplete,
    and the new content is on disk when this returns."""
    directory = os.path.dirname(os.path.abspath(path))
    # The temporary file must live on the same file system as the target:
    # a rename cannot cross file systems, and fsclobber will not copy.
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())  # the content is on disk before the swap
        fsclobber.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    fsync_directory(directory)  # and so is the swap itself


def main():
    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "settings.json")
        atomic_save(path, json.dumps({"version": 0}).encode())
        print(f"wrote {path}: {open(path).read()}")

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

        final = json.load(open(path))["version"]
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
