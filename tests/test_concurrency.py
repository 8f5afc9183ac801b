import os
import select
import struct
import sys
import sysconfig
import threading

import pytest

import fsclobber
from conftest import FS_ENCODING, encodable, tree
from helpers import Sneaky, fresh

THREADS = 8

# Without the interpreter lock the threads below really run at the same
# moment; with it they take turns.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


class Barrier:
    """threading.Barrier's wait() (given the caller's index) and action,
    waiting in the kernel, on pipes.  A free-threaded interpreter's own
    locks spin before they sleep, yielding the CPU each time round: with
    more threads than free CPUs (a busy machine), each crossing of
    threading.Barrier by eight threads then takes hundreds of scheduler
    slices, about 0.4 s where it takes microseconds on idle CPUs."""

    def __init__(self, parties, action=None):
        self.parties, self.action = parties, action
        self.arrivals = os.pipe()
        self.releases = [os.pipe() for _ in range(parties)]
        self.keeper = threading.Thread(target=self._keep, daemon=True)
        self.keeper.start()

    def _keep(self):
        # The one who counts the arrivals, runs the action and lets the
        # parties go, each by its own pipe; ends when the pipe closes.
        while True:
            arrived = []
            while len(arrived) < self.parties:
                data = os.read(self.arrivals[0], 4)
                if not data:
                    return
                arrived.append(struct.unpack("i", data)[0])
            if self.action is not None:
                self.action()
            for index in arrived:
                os.write(self.releases[index][1], b"x")

    def wait(self, index):
        os.write(self.arrivals[1], struct.pack("i", index))
        readable, _, _ = select.select([self.releases[index][0]], [], [], 120)
        assert readable, f"party {index} waited 120 s at a barrier"
        os.read(self.releases[index][0], 1)

    def close(self):
        os.close(self.arrivals[1])
        self.keeper.join()
        for fd in [self.arrivals[0], *(fd for p in self.releases for fd in p)]:
            os.close(fd)


def run_threads(target, count=THREADS):
    """Run target(index) on count threads at once; re-raise the first
    exception any of them raised."""
    if FREE_THREADED:
        assert not sys._is_gil_enabled(), "the threads would take turns"
    errors = []
    start = Barrier(count)

    def body(index):
        try:
            start.wait(index)
            target(index)
        except BaseException as exc:  # reported below, in the test's thread
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    start.close()
    if errors:
        raise errors[0]


def test_threads_in_private_directories_lose_nothing(tmp_path):
    rounds = 500

    def ping_pong(index):
        a, b = tmp_path / f"{index}" / "a", tmp_path / f"{index}" / "b"
        for _ in range(rounds):
            fsclobber.replace(str(a), str(b))
            fsclobber.replace(os.fsencode(b), os.fsencode(a))

    for index in range(THREADS):
        (tmp_path / f"{index}").mkdir()
        (tmp_path / f"{index}" / "a").write_text(f"thread {index}")

    run_threads(ping_pong)

    assert tree(tmp_path) == {
        **{f"{i}": None for i in range(THREADS)},
        **{
            os.path.join(f"{i}", "a"): f"thread {i}".encode()
            for i in range(THREADS)
        },
    }


def test_shared_destination_replaced_atomically_under_readers(tmp_path):
    # Writers keep swapping whole new versions into one shared file while
    # readers keep opening it: a reader must never find it missing or see
    # anything but one complete version, and no temporary file may be left.
    # Written and read with os's calls rather than open()'s file objects,
    # which on a free-threaded build contend inside the interpreter (see
    # Barrier): on a busy machine that made this test a hundred times
    # slower, for nothing the module does.
    target = tmp_path / "shared"
    block = 4096
    target.write_bytes(b"-" * block)
    writes_each = 400
    writers_done = threading.Event()
    opened = []

    def writer(index):
        mark = bytes([ord("a") + index])
        for n in range(writes_each):
            tmp = str(tmp_path / f"tmp-{index}-{n}")
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            try:
                assert os.write(fd, mark * block) == block
            finally:
                os.close(fd)
            fsclobber.replace(tmp, str(target))

    def reader():
        count = 0
        while not writers_done.is_set():
            fd = os.open(target, os.O_RDONLY)  # FileNotFoundError fails
            try:
                data = os.read(fd, 2 * block)
            finally:
                os.close(fd)
            assert len(data) == block and data == data[:1] * block, data[:8]
            count += 1
        opened.append(count)

    writers = THREADS // 2
    # The last writer to finish tells the readers to stop.
    finished = threading.Barrier(writers, action=writers_done.set)

    def body(index):
        if index < writers:
            try:
                writer(index)
            finally:
                finished.wait()
        else:
            reader()

    run_threads(body)

    assert sorted(os.listdir(tmp_path)) == ["shared"]
    final = target.read_bytes()
    assert final in {bytes([ord("a") + i]) * block for i in range(writers)}
    assert sum(opened) > 0


# Each round, arguments made afresh and shared by every thread: a str with
# a non-ASCII character (whose UTF-8 form the threads' first calls need at
# the same moment), a str subclass instance, and bytes that each thread
# reads through a memoryview of its own (the way to share a buffer: on
# free-threaded 3.13 the interpreter counts a memoryview's exports with a
# plain integer, so threads sharing one memoryview race inside it).
FRESH = {
    "str": (fresh, None),
    "str-subclass": (Sneaky, None),
    "memoryview": (os.fsencode, memoryview),
}


@pytest.mark.parametrize("kind", sorted(FRESH))
def test_threads_sharing_fresh_arguments_rename_only_their_names(
    tmp_path, decoy, kind
):
    # Every thread renames a to b and back with the same two objects, all
    # at once; most calls find the file gone (another thread moved it).
    # The file must end under one of the two names, whole, and no call may
    # have renamed anything under another name.
    names = ["caf\xe9-a", "caf\xe9-b"]
    if not encodable(names[0]):
        pytest.skip(
            f"needs a file-system encoding that holds 'caf\\xe9', "
            f"not {FS_ENCODING}"
        )
    a, b = tmp_path / names[0], tmp_path / names[1]
    a.write_bytes(b"payload")
    make, view = FRESH[kind]
    shared = {}
    moved = []

    def fresh_arguments():
        shared["a"], shared["b"] = make(a), make(b)

    fresh_arguments()
    each_round = Barrier(THREADS, action=fresh_arguments)

    def body(index):
        for _ in range(50):
            each_round.wait(index)
            src, dst = shared["a"], shared["b"]
            if view is not None:
                src, dst = view(src), view(dst)
            for old, new in ((src, dst), (dst, src)):
                try:
                    fsclobber.replace(old, new)
                    moved.append(index)
                except FileNotFoundError:
                    pass

    try:
        run_threads(body)
    finally:
        each_round.close()

    assert moved
    state = tree(tmp_path)
    del state["decoy"]
    assert state in ({names[0]: b"payload"}, {names[1]: b"payload"})


def test_a_ring_of_renames_loses_no_file(tmp_path):
    # Every round each thread moves the file in its slot one step round a
    # ring of names, all at once: first to a name of its own, then into
    # the next slot, so that no two renames of a step touch the same name.
    rounds = 50
    for j in range(THREADS):
        (tmp_path / f"slot-{j}").write_text(f"file {j}")
    step = Barrier(THREADS)

    def body(index):
        slot, hop = tmp_path / f"slot-{index}", tmp_path / f"hop-{index}"
        ahead = tmp_path / f"slot-{(index + 1) % THREADS}"
        for _ in range(rounds):
            fsclobber.replace(str(slot), str(hop))
            step.wait(index)
            fsclobber.replace(os.fsencode(hop), os.fsencode(ahead))
            step.wait(index)

    try:
        run_threads(body)
    finally:
        step.close()

    assert tree(tmp_path) == {
        f"slot-{k}": f"file {(k - rounds) % THREADS}".encode()
        for k in range(THREADS)
    }
