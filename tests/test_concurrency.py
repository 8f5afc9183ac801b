import os
import threading

import fsclobber
from conftest import tree

THREADS = 8


def run_threads(target, count=THREADS):
    """Run target(index) on count threads at once; re-raise the first
    exception any of them raised."""
    errors = []
    start = threading.Barrier(count)

    def body(index):
        try:
            start.wait()
            target(index)
        except BaseException as exc:  # reported below, in the test's thread
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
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
    target = tmp_path / "shared"
    block = 4096
    target.write_bytes(b"-" * block)
    writes_each = 400
    writers_done = threading.Event()
    opened = []

    def writer(index):
        mark = bytes([ord("a") + index])
        for n in range(writes_each):
            tmp = tmp_path / f"tmp-{index}-{n}"
            tmp.write_bytes(mark * block)
            fsclobber.replace(str(tmp), str(target))

    def reader():
        count = 0
        while not writers_done.is_set():
            with open(target, "rb") as f:  # FileNotFoundError fails the test
                data = f.read()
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
