"""The atomic save (fsclobber_save), in both its forms: what it keeps of
the file it replaces, what it leaves behind, its arguments, and the
README's and the example's calls of it.  The save against other users and
their access rules is test_save_users.py."""

import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

import fsclobber
from conftest import NOBODY, reachable_base, tree
from fsclobber_save import SaveRefused, atomic_save, atomic_writer

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture
def umask():
    """Set the umask for one test; the old one comes back afterwards."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


@pytest.mark.parametrize("mode", [0o644, 0o640, 0o600, 0o755, 0o4755, 0o444])
def test_existing_file_keeps_its_mode(tmp_path, save, umask, mode):
    umask(0o077)  # must not matter for a file that exists
    path = tmp_path / "settings"
    path.write_bytes(b"old")
    os.chmod(path, mode)

    save(str(path), b"new")

    assert path.read_bytes() == b"new"
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    assert tree(tmp_path) == {"settings": b"new"}


@pytest.mark.parametrize("mask", [0o022, 0o002, 0o077])
def test_new_file_gets_the_mode_open_would_give(tmp_path, save, umask, mask):
    umask(mask)
    with open(tmp_path / "by-open", "wb"):
        pass

    save(str(tmp_path / "saved"), b"new")

    mode = stat.S_IMODE(os.stat(tmp_path / "saved").st_mode)
    assert mode == 0o666 & ~mask
    assert mode == stat.S_IMODE(os.stat(tmp_path / "by-open").st_mode)
    assert tree(tmp_path) == {"saved": b"new", "by-open": b""}


@pytest.mark.skipif(os.geteuid() != 0, reason="giving files away needs root")
def test_existing_file_keeps_its_owner_and_group(tmp_path, save):
    path = tmp_path / "settings"
    path.write_bytes(b"old")
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o2640)  # after chown, which clears set-ID bits

    save(str(path), b"new")

    st = os.stat(path)
    assert (st.st_uid, st.st_gid) == (65534, 65534)
    assert stat.S_IMODE(st.st_mode) == 0o2640


@pytest.mark.parametrize(
    "link", ["relative", "absolute", "dangling", "chain", "directory"]
)
def test_writes_through_a_symbolic_link(tmp_path, save, link):
    # The link and its target in different directories: the temporary file
    # must be made beside the target, and leave nothing in either.
    (tmp_path / "links").mkdir()
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "settings"
    if link != "dangling":
        target.write_bytes(b"old")
        os.chmod(target, 0o640)
    pointer = {
        "relative": "../real/settings",
        "absolute": str(target),
        "dangling": "../real/settings",
        "chain": "hop",  # a link to a link
        "directory": "../up/settings",  # through a link to a directory
    }[link]
    os.symlink(pointer, tmp_path / "links" / "settings")
    os.symlink("../real/settings", tmp_path / "links" / "hop")
    os.symlink("real", tmp_path / "up")
    before = tree(tmp_path)

    save(str(tmp_path / "links" / "settings"), b"new")

    assert tree(tmp_path) == dict(before, **{"real/settings": b"new"})
    if link != "dangling":
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o640


@pytest.mark.parametrize(
    "path, error",
    [
        ("settings", IsADirectoryError),  # a directory there
        ("settings/", IsADirectoryError),
        ("missing/settings", FileNotFoundError),
        ("file/settings", NotADirectoryError),
        ("loop", OSError),  # a link to itself: ELOOP
        ("", FileNotFoundError),
    ],
)
def test_an_impossible_target_raises_and_changes_nothing(
    tmp_path, save, monkeypatch, path, error
):
    (tmp_path / "settings").mkdir()
    (tmp_path / "file").write_bytes(b"a file")
    os.symlink("loop", tmp_path / "loop")
    monkeypatch.chdir(tmp_path)
    before = tree(tmp_path)

    with pytest.raises(error) as info:
        save(path, b"new")

    assert info.value.filename == path
    assert tree(tmp_path) == before


def test_hard_links_are_refused(tmp_path, save):
    (tmp_path / "settings").write_bytes(b"old")
    os.link(tmp_path / "settings", tmp_path / "other-name")

    with pytest.raises(SaveRefused, match="2 names"):
        save(str(tmp_path / "settings"), b"new")

    assert tree(tmp_path) == {"settings": b"old", "other-name": b"old"}


@pytest.mark.parametrize(
    "name",
    [
        b"bytes-name",
        pathlib.Path("path-name"),
        os.fsdecode(b"undecodable-\xff"),
        b"undecodable-\xff",
    ],
    ids=["bytes", "path object", "surrogate escape", "undecodable bytes"],
)
def test_names_of_every_kind_os_takes(tmp_path, save, monkeypatch, name):
    monkeypatch.chdir(tmp_path)

    save(name, b"new")

    assert os.listdir(b".") == [os.fsencode(name)]


def test_the_swap_is_fsclobbers_and_an_interrupt_after_it_reaches_the_caller(
    tmp_path, save, monkeypatch
):
    # An interrupt that lands just after a successful swap: the temporary
    # name is gone, and the cleanup must not turn the KeyboardInterrupt
    # into a FileNotFoundError.
    real, calls = fsclobber.replace, []

    def swap_then_interrupt(old, new):
        calls.append((old, new))
        real(old, new)
        raise KeyboardInterrupt

    monkeypatch.setattr(fsclobber, "replace", swap_then_interrupt)
    (tmp_path / "settings").write_bytes(b"old")

    with pytest.raises(KeyboardInterrupt) as info:
        save(str(tmp_path / "settings"), b"new")

    assert info.value.__context__ is None
    assert len(calls) == 1
    assert tree(tmp_path) == {"settings": b"new"}


def test_an_error_in_the_with_block_leaves_the_file_as_it_was(tmp_path):
    (tmp_path / "settings").write_bytes(b"old")

    with pytest.raises(LookupError):
        with atomic_writer(tmp_path / "settings") as f:
            f.write(b"half of the new")
            raise LookupError

    assert tree(tmp_path) == {"settings": b"old"}


def test_text_is_encoded_as_asked(tmp_path):
    path = tmp_path / "notes"
    atomic_save(path, "caf\xe9\n", encoding="latin-1")
    assert path.read_bytes() == b"caf\xe9\n"

    with atomic_writer(path, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("caf\xe9\n")
    assert path.read_bytes() == b"caf\xc3\xa9\r\n"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: atomic_save(p, "text"), TypeError),
        (lambda p: atomic_save(p, b"bytes", encoding="utf-8"), TypeError),
        (lambda p: atomic_save(p, "\u20ac", encoding="ascii"), UnicodeError),
        (lambda p: atomic_writer(p, "w").__enter__(), TypeError),
        (lambda p: atomic_writer(p, "a").__enter__(), ValueError),
        (
            lambda p: atomic_writer(p, "wb", encoding="utf-8").__enter__(),
            ValueError,
        ),
        (
            lambda p: atomic_writer(p, "w", encoding="nonesuch").__enter__(),
            LookupError,
        ),
    ],
    ids=[
        "str without encoding",
        "bytes with encoding",
        "unencodable str",
        "text mode without encoding",
        "append mode",
        "binary mode with encoding",
        "unknown encoding",
    ],
)
def test_wrong_arguments_are_refused_before_anything_is_made(
    tmp_path, call, error
):
    (tmp_path / "settings").write_bytes(b"old")

    with pytest.raises(error):
        call(str(tmp_path / "settings"))

    assert tree(tmp_path) == {"settings": b"old"}


def python_blocks(text):
    return re.findall(r"```python\n(.*?)```", text, re.S)


@pytest.mark.parametrize("block", ["README", "docstring"])
def test_the_documented_calls_run(tmp_path, monkeypatch, block):
    import fsclobber_save

    if block == "README":
        text = (ROOT / "README.md").read_text(encoding="utf-8")
        code = [b for b in python_blocks(text) if "fsclobber_save" in b]
    else:
        code = [textwrap.dedent(fsclobber_save.__doc__.split("\n\n")[1])]
    assert code, f"no call of the save in the {block}"
    monkeypatch.chdir(tmp_path)
    for source in code:
        exec(compile(source, block, "exec"), {"rows": ["a,b\n", "c,d\n"]})
    assert not [n for n in os.listdir(".") if n.startswith(".tmp-")]


# Another user, watching the directory of a file it may not read while the
# file is saved: until its standard input closes, it opens every other name
# it sees, as soon as it sees it, and keeps what it opened; then it reads
# all of it.  Prints how many names it opened and how many bytes they gave.
# After each look it gives way to anything else that would run (on an idle
# CPU it goes on at once): a free-threaded build yields the CPU while it
# closes a file, and a watcher that kept it then stretched each save, and
# its own spinning, many times over on a busy machine.
WATCHER = """
import json, os, select, sys
uid, directory, target = sys.argv[1:]
os.setgroups([])
os.setgid(int(uid))
os.setuid(int(uid))
print("watching", flush=True)
kept = []
while not select.select([sys.stdin], [], [], 0)[0]:
    for name in os.listdir(directory):
        if name != target and len(kept) < 500:
            try:
                fd = os.open(os.path.join(directory, name), os.O_RDONLY)
            except OSError:
                continue
            kept.append(fd)
    os.sched_yield()
read = sum(len(os.pread(fd, 1 << 16, 0)) for fd in kept)
print(json.dumps({"opened": len(kept), "read": read}))
"""


@pytest.fixture
def private_file():
    """A file only root may read, in a directory everyone may list."""
    if os.geteuid() != 0:
        pytest.skip("watching as another user needs root")
    directory = tempfile.mkdtemp(dir=reachable_base())
    try:
        os.chmod(directory, 0o755)
        path = os.path.join(directory, "netrc")
        with open(path, "wb") as f:
            f.write(b"secret 0")
        os.chmod(path, 0o600)
        yield path
    finally:
        shutil.rmtree(directory)


def test_a_private_file_stays_private_while_it_is_saved(private_file, save):
    # Each save's temporary file must be as closed to the other user as
    # the file is.  (A save that made it 0644 first let the watcher open a
    # few of every hundred.)
    argv = [
        sys.executable,
        "-c",
        WATCHER,
        str(NOBODY),
        os.path.dirname(private_file),
        os.path.basename(private_file),
    ]
    pipes = {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE}
    with subprocess.Popen(argv, text=True, **pipes) as watcher:
        try:
            assert watcher.stdout.readline() == "watching\n"
            for n in range(500):
                save(private_file, b"secret %d" % n)
            watcher.stdin.close()
            seen = json.loads(watcher.stdout.read())
        finally:
            if watcher.poll() is None:
                watcher.kill()
    assert watcher.returncode == 0
    assert seen == {"opened": 0, "read": 0}
    assert stat.S_IMODE(os.stat(private_file).st_mode) == 0o600
