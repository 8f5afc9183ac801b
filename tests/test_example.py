"""The atomic-save recipe, as the example script and the README give it:
what it keeps of the file it replaces, and what it leaves behind."""

import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import types

import pytest

import fsclobber
from conftest import NOBODY, reachable_base, tree

ROOT = pathlib.Path(__file__).resolve().parent.parent


def example_source():
    return (ROOT / "examples" / "atomic_save.py").read_text(encoding="utf-8")


def readme_source():
    """The README's Python block that defines atomic_save."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    return next(b for b in blocks if "def atomic_save(" in b)


@pytest.fixture(
    params=[example_source, readme_source], ids=["example", "readme"]
)
def recipe(request):
    """The recipe's names, from running its source as a module of its own."""
    names = {"__name__": "atomic_save_recipe"}
    exec(compile(request.param(), request.param.__name__, "exec"), names)
    return types.SimpleNamespace(**names)


@pytest.fixture
def umask():
    """Set the umask for one test; the old one comes back afterwards."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


@pytest.mark.parametrize("mode", [0o644, 0o640, 0o600, 0o755, 0o4755])
def test_existing_file_keeps_its_mode(tmp_path, recipe, umask, mode):
    umask(0o077)  # must not matter for a file that exists
    path = tmp_path / "settings"
    path.write_bytes(b"old")
    os.chmod(path, mode)

    recipe.atomic_save(str(path), b"new")

    assert path.read_bytes() == b"new"
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    assert tree(tmp_path) == {"settings": b"new"}


@pytest.mark.parametrize("mask", [0o022, 0o002, 0o077])
def test_new_file_gets_the_mode_open_would_give(tmp_path, recipe, umask, mask):
    umask(mask)
    with open(tmp_path / "by-open", "wb"):
        pass

    recipe.atomic_save(str(tmp_path / "saved"), b"new")

    mode = stat.S_IMODE(os.stat(tmp_path / "saved").st_mode)
    assert mode == 0o666 & ~mask
    assert mode == stat.S_IMODE(os.stat(tmp_path / "by-open").st_mode)
    assert tree(tmp_path) == {"saved": b"new", "by-open": b""}


@pytest.mark.skipif(os.geteuid() != 0, reason="giving files away needs root")
def test_existing_file_keeps_its_owner_and_group(tmp_path, recipe):
    path = tmp_path / "settings"
    path.write_bytes(b"old")
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o2640)  # set-group-ID survives: mode is set after chown

    recipe.atomic_save(str(path), b"new")

    st = os.stat(path)
    assert (st.st_uid, st.st_gid) == (65534, 65534)
    assert stat.S_IMODE(st.st_mode) == 0o2640


@pytest.mark.parametrize("link", ["relative", "absolute", "dangling"])
def test_writes_through_a_symbolic_link(tmp_path, recipe, link):
    # The link and its target in different directories: the temporary file
    # must be made beside the target, and leave nothing in either.
    (tmp_path / "links").mkdir()
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "settings"
    if link != "dangling":
        target.write_bytes(b"old")
        os.chmod(target, 0o640)
    pointer = "../real/settings" if link == "relative" else str(target)
    os.symlink(pointer, tmp_path / "links" / "settings")

    recipe.atomic_save(str(tmp_path / "links" / "settings"), b"new")

    assert os.readlink(tmp_path / "links" / "settings") == pointer
    assert target.read_bytes() == b"new"
    if link != "dangling":
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert sorted(os.listdir(tmp_path / "links")) == ["settings"]
    assert sorted(os.listdir(tmp_path / "real")) == ["settings"]


def test_failed_swap_raises_its_error_and_leaves_no_temporary_file(
    tmp_path, recipe
):
    (tmp_path / "settings").mkdir()  # a file cannot replace a directory

    with pytest.raises(IsADirectoryError):
        recipe.atomic_save(str(tmp_path / "settings"), b"new")

    assert tree(tmp_path) == {"settings": None}


def test_interrupt_after_the_swap_reaches_the_caller(
    tmp_path, recipe, monkeypatch
):
    # An interrupt that lands just after a successful swap: the temporary
    # name is gone, and the cleanup must not turn the KeyboardInterrupt
    # into a FileNotFoundError.
    real = fsclobber.replace

    def swap_then_interrupt(old, new):
        real(old, new)
        raise KeyboardInterrupt

    monkeypatch.setattr(fsclobber, "replace", swap_then_interrupt)
    (tmp_path / "settings").write_bytes(b"old")

    with pytest.raises(KeyboardInterrupt) as info:
        recipe.atomic_save(str(tmp_path / "settings"), b"new")

    assert info.value.__context__ is None
    assert tree(tmp_path) == {"settings": b"new"}


# Another user, watching the directory of a file it may not read while the
# file is saved: until its standard input closes, it opens every other name
# it sees, as soon as it sees it, and keeps what it opened; then it reads
# all of it.  Prints how many names it opened and how many bytes they gave.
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


def test_a_private_file_stays_private_while_it_is_saved(private_file, recipe):
    # Each save's temporary file must be as closed to the other user as
    # the file is.  (The recipe of 1.4.0, which made it 0644 first, let
    # the watcher open a few of every hundred.)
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
            for save in range(500):
                recipe.atomic_save(private_file, b"secret %d" % save)
            watcher.stdin.close()
            seen = json.loads(watcher.stdout.read())
        finally:
            if watcher.poll() is None:
                watcher.kill()
    assert watcher.returncode == 0
    assert seen == {"opened": 0, "read": 0}
    assert stat.S_IMODE(os.stat(private_file).st_mode) == 0o600
