"""Refusals that need a particular setting: a directory the caller may not
write to, and a read-only file system."""

import errno
import os
import shutil
import subprocess
import tempfile

import pytest

import fsclobber
from conftest import NOBODY, reachable_base, run_python, tree

# Drops to an unprivileged user (once everything is imported: the
# interpreter may live where that user cannot read), tries the rename and
# reports the outcome.
CHILD = """
import os, sys
import fsclobber
uid = int(sys.argv[1])
if uid >= 0:
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
try:
    fsclobber.replace(sys.argv[2], sys.argv[3])
except OSError as exc:
    print(type(exc).__name__, exc.errno, exc.filename)
else:
    print("renamed")
"""


@pytest.fixture
def locked_dir():
    """A directory that everyone may read and enter but nobody but root may
    write to, holding two files."""
    path = tempfile.mkdtemp(dir=reachable_base())
    try:
        for name in ("old", "new"):
            with open(os.path.join(path, name), "w") as f:
                f.write(name)
        os.chmod(path, 0o555)
        yield path
    finally:
        os.chmod(path, 0o755)
        shutil.rmtree(path)


@pytest.fixture
def sticky_dir():
    """A sticky directory that everyone may write to, as /tmp is, holding
    the file old of the unprivileged user and the file new of root."""
    if os.geteuid() != 0:
        pytest.skip("making files of two users needs root")
    path = tempfile.mkdtemp(dir=reachable_base())
    try:
        os.chmod(path, 0o1777)
        for name, owner in (("old", NOBODY), ("new", 0)):
            with open(os.path.join(path, name), "w") as f:
                f.write(name)
            os.chown(os.path.join(path, name), owner, owner)
        yield path
    finally:
        shutil.rmtree(path)


@pytest.mark.parametrize(
    "setting, code",
    [("locked_dir", errno.EACCES), ("sticky_dir", errno.EPERM)],
)
def test_refusal_to_an_unprivileged_user_leaves_both_names(
    request, setting, code
):
    # As root neither setting would stop us, so the call is made by a child
    # process that has dropped to an unprivileged user.  In the sticky
    # directory only a file's owner (or the directory's) may replace it, so
    # the rename onto root's file is refused although all may write there.
    directory = request.getfixturevalue(setting)
    uid = NOBODY if os.geteuid() == 0 else -1
    before = tree(directory)
    child = run_python(
        CHILD,
        uid,
        os.path.join(directory, "old"),
        os.path.join(directory, "new"),
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["PermissionError", str(code), "None"]
    assert tree(directory) == before


@pytest.fixture
def read_only_fs(tmp_path):
    """A small tmpfs holding two files, remounted read-only; skipped where
    this process may not mount."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting needs root")
    mnt = tmp_path / "ro"
    mnt.mkdir()
    mount = ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mnt)]
    if subprocess.run(mount, capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        (mnt / "old").write_text("old")
        (mnt / "new").write_text("new")
        subprocess.run(["mount", "-o", "remount,ro", str(mnt)], check=True)
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], check=True)


def test_read_only_file_system_refusal_leaves_both_names(read_only_fs):
    before = tree(read_only_fs)
    with pytest.raises(OSError) as info:
        fsclobber.replace(str(read_only_fs / "old"), str(read_only_fs / "new"))
    assert info.value.errno == errno.EROFS
    assert tree(read_only_fs) == before
