"""File systems, loop devices, mounts and processes.  Whatever this run
makes, it undoes: each is registered when made and undone in reverse
order by close(), on success, failure or interrupt.  Nothing it did not
make is touched: a loop device is detached only if it is still backed by
our file, and only once it can be opened exclusively (nothing holds it).
"""

from __future__ import annotations

import contextlib
import ctypes
import functools
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass

from matrix import files, jobs


# Where this run's commands' output goes: nowhere but into what run()
# returns, and into the failure of a command that fails.
LOG = jobs.Log("power-cut", direct=True)


# How long the calibration's work (slowness) may take, in seconds, on a
# machine that the harness's own time limits fit: twice what it took on
# the machine they were set on (0.023 s), so that an ordinary machine,
# busy or not, keeps them as they are.
QUICK = 0.05


@functools.cache
def slowness() -> float:
    """How many times slower than QUICK this machine does a fixed amount
    of the harness's kind of work (hashing, and the interpreter's own
    loop), at least 1: under software emulation it is tens of times.
    Every time limit of the harness is scaled by it."""
    data = bytes(8 * MB)
    start = time.perf_counter()
    for _ in range(4):
        hashlib.sha256(data).digest()
    sum(i * i for i in range(200_000))
    return max(1.0, (time.perf_counter() - start) / QUICK)


def scaled(seconds: float) -> float:
    """A time limit of seconds on a quick machine, on this one."""
    return seconds * slowness()


def run(
    argv: Sequence[str],
    *,
    check: bool = True,
    timeout: float = 120,
    waits: float = 0,
    env: dict[str, str] | None = None,
) -> subprocess.CompletedProcess[str]:
    """A command as the tools run one (jobs.Log.run): in a session of its
    own (an interrupt reaches us, not it), its output and errors
    captured, killed after timeout seconds on a quick machine (scaled by
    this one's slowness) and the seconds it waits by design (not
    scaled)."""
    return LOG.run(
        argv,
        check=check,
        timeout=scaled(timeout) + waits,
        env=env,
        both=True,
        quiet=True,
    )


@dataclass(frozen=True)
class FileSystem:
    name: str  # as the report names it
    fstype: str
    size: int  # of its image, which is sparse
    mkfs: tuple[str, ...]  # given the image last
    record_options: str  # mount options while the workload runs
    replay_options: str  # mount options of a crash state
    fsck: tuple[str, ...]  # given the image last; 0 when it is sound
    # Its periodic commit, in seconds, as mounted: ext4's journal commit
    # (commit=, 5 by default), XFS's log work (fs.xfs.xfssyncd_centisecs,
    # 30 s by default), btrfs's transaction commit (commit=, 30 by
    # default).
    commit: float
    # Whether the save without a sync must be caught losing data on it: it
    # has no safeguard that writes a file's data out when it is renamed
    # over another (default ext4 has one, auto_da_alloc).
    loses_unsynced: bool
    # Whether a kernel may refuse to mount a copy of it beside another
    # (btrfs before Linux 6.7: two file systems with one fsid; a copy
    # mounts once the other is unmounted and forgotten).
    copies_clash: bool = False
    # How a kernel forgets such a file system's device once unmounted.
    forget: tuple[str, ...] = ()

    def programs(self) -> list[str]:
        return [self.mkfs[0], self.fsck[0]]


MB = 1024 * 1024
# ext4 with 4 KiB blocks and no lazy initialisation, so that no background
# zeroing is in the trace; mkfs.xfs wants 300 MB at least.
FILE_SYSTEMS = (
    FileSystem(
        "ext4",
        "ext4",
        64 * MB,
        (
            "mkfs.ext4",
            "-q",
            "-F",
            "-b",
            "4096",
            "-E",
            "lazy_itable_init=0,lazy_journal_init=0",
        ),
        "",
        "",
        ("e2fsck", "-f", "-n"),
        5,
        False,
    ),
    FileSystem(
        "ext4 noauto_da_alloc",
        "ext4",
        64 * MB,
        (
            "mkfs.ext4",
            "-q",
            "-F",
            "-b",
            "4096",
            "-E",
            "lazy_itable_init=0,lazy_journal_init=0",
        ),
        "noauto_da_alloc",
        "",
        ("e2fsck", "-f", "-n"),
        5,
        True,
    ),
    FileSystem(
        "XFS",
        "xfs",
        300 * MB,
        ("mkfs.xfs", "-q", "-f"),
        "",
        "nouuid",  # every state has the same UUID
        ("xfs_repair", "-n", "-f"),
        30,
        True,
    ),
    FileSystem(
        "btrfs",
        "btrfs",
        256 * MB,
        ("mkfs.btrfs", "-q", "-f"),
        "",
        "",
        ("btrfs", "check", "--readonly"),
        30,
        True,
        copies_clash=True,
        forget=("btrfs", "device", "scan", "--forget"),
    ),
)


def missing_programs(fs: FileSystem) -> list[str]:
    return [p for p in fs.programs() if shutil.which(p) is None]


def supported(fstype: str) -> bool:
    """Whether this kernel mounts it (loading its module if need be)."""
    with open("/proc/filesystems", encoding="utf-8") as f:
        if any(line.split()[-1] == fstype for line in f if line.strip()):
            return True
    return run(["modprobe", fstype], check=False).returncode == 0


def copies_side_by_side(fs: FileSystem, work: str) -> bool:
    """Whether this kernel mounts two copies of one new file system of
    fs's at once (made in work, and gone again)."""
    if not fs.copies_clash:
        return True
    res = Resources()
    trial = tempfile.mkdtemp(prefix="copies-", dir=work)
    try:
        first = os.path.join(trial, "1.img")
        with open(first, "wb") as f:
            f.truncate(fs.size)
        run([*fs.mkfs, first])
        shutil.copyfile(first, os.path.join(trial, "2.img"))
        for name in ("1", "2"):
            point = os.path.join(trial, name)
            os.mkdir(point)
            device = res.loop(point + ".img")
            try:
                res.mount(device, point, fs.fstype, fs.replay_options)
            except jobs.Failed:
                return False
        return True
    finally:
        failed = res.close()
        if fs.forget:
            run(fs.forget, check=False)
        if failed:
            raise RuntimeError("could not undo: " + "; ".join(failed))
        files.remove_tree(trial)


# The file systems whose copies clash on this kernel
# (copies_side_by_side), and a lock for each recording's states.
CLASHING: set[str] = set()
_locks: dict[str, threading.Lock] = {}
_locks_lock = threading.Lock()


@contextlib.contextmanager
def mounted_alone(fs: FileSystem, copies: str, device: str) -> Iterator[None]:
    """Around the mount of a state (one of the copies named copies) on
    device, until it is unmounted: where fs's copies clash on this
    kernel, no other of those copies mounted meanwhile, and the device
    forgotten after."""
    if fs.name not in CLASHING:
        yield
        return
    with _locks_lock:
        lock = _locks.setdefault(copies, threading.Lock())
    with lock:
        try:
            yield
        finally:
            run([*fs.forget, device], check=False)


def why_not_here() -> str | None:
    """Why this machine cannot run the harness at all, or None."""
    if os.geteuid() != 0:
        return "it needs root (mounts and loop devices)"
    if not os.path.exists("/dev/fuse"):
        return "there is no /dev/fuse"
    if shutil.which("losetup") is None or not os.path.exists(
        "/dev/loop-control"
    ):
        return "there are no loop devices (no /dev/loop-control)"
    for program in ("fusermount3", "mount", "umount", "cc"):
        if shutil.which(program) is None:
            return f"there is no {program}"
    return None


class Resources:
    """What one thread of the run made, undone in reverse by close()."""

    def __init__(self) -> None:
        self._undo: list[tuple[str, Callable[[], None]]] = []
        self._lock = threading.Lock()

    def _push(self, what: str, undo: Callable[[], None]) -> None:
        with self._lock:
            self._undo.append((what, undo))

    def _pop(self, what: str) -> Callable[[], None]:
        with self._lock:
            for i in range(len(self._undo) - 1, -1, -1):
                if self._undo[i][0] == what:
                    return self._undo.pop(i)[1]
        raise KeyError(what)

    def adopt(self, what: str, undo: Callable[[], None]) -> None:
        """Take on something made for us by a process of ours (the mount
        the recorder makes)."""
        self._push(what, undo)

    def release(self, what: str) -> None:
        """Undo one thing now (a mount, a loop device, a process)."""
        self._pop(what)()

    def close(self) -> list[str]:
        """Undo everything still made, newest first; what could not be."""
        failed: list[str] = []
        while True:
            with self._lock:
                if not self._undo:
                    return failed
                what, undo = self._undo.pop()
            try:
                undo()
            except Exception as exc:  # keep undoing the rest
                failed.append(f"{what}: {exc}")

    # --- loop devices --------------------------------------------------

    def loop(self, image: str, *, direct_io: bool = False) -> str:
        """A loop device of our own over image."""
        argv = ["losetup", "--find", "--show"]
        if direct_io:
            argv.append("--direct-io=on")
        device = run([*argv, image]).stdout.strip()
        st = os.stat(image)
        self._push(f"loop {device}", lambda: detach(device, st))
        return device

    # --- mounts --------------------------------------------------------

    def mount(
        self, device: str, point: str, fstype: str, options: str = ""
    ) -> None:
        argv = ["mount", "-t", fstype]
        if options:
            argv += ["-o", options]
        run([*argv, device, point])
        self._push(f"mount {point}", lambda: unmount(point))

    # --- processes -----------------------------------------------------

    def process(self, argv: Sequence[str], log: str) -> subprocess.Popen[str]:
        """A process of our own, in a session of its own, its output in
        the file log, stopped as a group when undone."""
        child = LOG.start(argv, log)
        self._push(
            f"process {child.pid}",
            lambda: jobs.stop_group(child, scaled(10)),
        )
        return child


# unshare(2)'s flag for a mount namespace of one's own.
CLONE_NEWNS = 0x00020000


def private_mounts() -> None:
    """Move this process into a mount namespace of its own, where what it
    mounts is seen by nothing else and goes when it ends; before it starts
    a thread, since the kernel refuses a process of several."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"unshare(CLONE_NEWNS): {os.strerror(code)}")
    # Nor do mounts made here reach the namespace it came from.
    run(["mount", "--make-rprivate", "/"])


def detach(device: str, st: os.stat_result) -> None:
    """Detach our loop device: only while it is still backed by our image
    (st, the image as it was attached: known by its inode, which stays
    the same after its name is removed), and once nothing holds it (it
    opens exclusively)."""
    if not backed_by(device, st):
        return  # not ours any more: leave it
    wait_exclusive(device)
    run(["losetup", "--detach", device])


def backed_by(device: str, st: os.stat_result) -> bool:
    """Whether the loop device is backed by the file st is of."""
    backing = run(
        [
            "losetup",
            "--list",
            "--noheadings",
            "--output",
            "BACK-INO,BACK-MAJ:MIN",
            device,
        ],
        check=False,
    ).stdout.split()
    return backing == [
        str(st.st_ino),
        f"{os.major(st.st_dev)}:{os.minor(st.st_dev)}",
    ]


def wait_exclusive(device: str, timeout: float = 30) -> None:
    """Until the device can be opened exclusively: nothing has it mounted
    or open for writing (timeout on a quick machine)."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        try:
            fd = os.open(device, os.O_RDONLY | os.O_EXCL)
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{device} is still busy") from None
            time.sleep(0.02)
            continue
        os.close(fd)
        return


def unmount(point: str) -> None:
    for _ in range(50):
        result = run(["umount", point], check=False)
        if result.returncode == 0 or not os.path.ismount(point):
            return
        time.sleep(0.1)
    run(["umount", "--lazy", point])
