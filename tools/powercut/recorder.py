"""The recording device: a FUSE file system of two files, run as a script.

    python recorder.py BACKING MOUNTPOINT TRACE

"disk" is the image BACKING, read and written in place; a loop device over
it (with direct I/O, so that every write reaches us as the file system
issued it) is the disk a file system runs on.  Every write to it is logged
to TRACE with its data, and every fsync, which is how a flush of the loop
device arrives, as a flush.  What a workload writes to "marks" is logged
as a mark, in its place among the writes.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
import threading
from typing import Any

from mfusepy import (  # type: ignore[import-untyped]
    FUSE,
    FuseOSError,
    Operations,
)

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from powercut import trace  # noqa: E402


class Recorder(Operations):  # type: ignore[misc]
    def __init__(self, backing: str, log: str) -> None:
        self.fd = os.open(backing, os.O_RDWR)
        self.size = os.fstat(self.fd).st_size
        self.log = open(log, "wb", buffering=0)
        self.log.write(trace.HEADER)
        # One at a time, in the order they arrive.
        self.mutex = threading.Lock()

    def getattr(self, path: str, fh: Any = None) -> dict[str, int]:
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path == "/disk":
            return {
                "st_mode": stat.S_IFREG | 0o600,
                "st_nlink": 1,
                "st_size": self.size,
            }
        if path == "/marks":
            return {"st_mode": stat.S_IFREG | 0o200, "st_nlink": 1}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path: str, fh: Any) -> list[str]:
        return [".", "..", "disk", "marks"]

    def open(self, path: str, flags: int) -> int:
        return 0

    def truncate(self, path: str, length: int, fh: Any = None) -> int:
        return 0

    def read(self, path: str, size: int, offset: int, fh: Any) -> bytes:
        if path != "/disk":
            raise FuseOSError(errno.EACCES)
        return os.pread(self.fd, size, offset)

    def write(self, path: str, data: bytes, offset: int, fh: Any) -> int:
        with self.mutex:
            if path == "/marks":
                trace.mark_record(self.log, data.decode().strip())
                return len(data)
            os.pwrite(self.fd, data, offset)
            trace.write_record(self.log, offset, bytes(data))
        return len(data)

    def fsync(self, path: str, datasync: int, fh: Any) -> int:
        with self.mutex:
            if path == "/disk":
                trace.flush_record(self.log)
        return 0

    def flush(self, path: str, fh: Any) -> int:
        return 0


def main() -> None:
    backing, mountpoint, log = sys.argv[1:4]
    FUSE(
        Recorder(backing, log),
        mountpoint,
        foreground=True,
        direct_io=True,
    )


if __name__ == "__main__":
    main()
