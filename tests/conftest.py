import os
import subprocess
import sys
import tempfile

import pytest

from helpers import Sneaky

# The unprivileged user that children drop to, as root.
NOBODY = 65534

# The interpreter's file-system encoding: UTF-8 nearly everywhere, but the
# suite also runs under ascii (the C locale without UTF-8 mode) and Latin-1,
# where a few cases cannot be made or mean something else.
FS_ENCODING = sys.getfilesystemencoding()


def encodable(name):
    """Whether the file-system encoding can hold the text name."""
    try:
        name.encode(FS_ENCODING)
    except UnicodeEncodeError:
        return False
    return True


def decodes(data):
    """Whether the file-system encoding decodes the bytes data."""
    try:
        data.decode(FS_ENCODING)
    except UnicodeDecodeError:
        return False
    return True


# Cases about bytes that the file-system encoding refuses (b"\xff", as
# UTF-8 and ascii do); Latin-1 decodes every byte, so there are none.
needs_undecodable_bytes = pytest.mark.skipif(
    decodes(b"\xff"),
    reason=f"the file-system encoding {FS_ENCODING} decodes every byte, so "
    "no name is undecodable",
)

# Checks that need CPython's own tools (sys.getrefcount, tracemalloc,
# _testcapi): PyPy has none of them.
cpython_only = pytest.mark.skipif(
    sys.implementation.name != "cpython",
    reason="needs CPython's reference counts, tracemalloc or _testcapi",
)


# How a test's path, given as str, is handed to replace() for each kind of
# argument the module accepts.
KINDS = {
    "str": lambda path: str(path),
    "str-subclass": lambda path: Sneaky(path),
    "bytes": lambda path: os.fsencode(path),
    "bytearray": lambda path: bytearray(os.fsencode(path)),
    "memoryview": lambda path: memoryview(os.fsencode(path)),
}
TEXT_KINDS = ["str", "str-subclass"]
BYTES_KINDS = ["bytes", "bytearray", "memoryview"]


@pytest.fixture
def decoy(tmp_path, monkeypatch):
    """A file that only a module calling Sneaky's overrides would touch."""
    path = tmp_path / "decoy"
    path.write_text("decoy")
    monkeypatch.setattr(Sneaky, "decoy", str(path))
    yield path
    assert path.read_text() == "decoy", "a str subclass override was used"


@pytest.fixture(params=sorted(KINDS))
def kind(request, decoy):
    return request.param


@pytest.fixture
def arg(kind):
    """Turn a path into an argument of the kind under test."""
    return KINDS[kind]


def write_with_writer(path, data):
    """fsclobber_save's context-manager form, called as atomic_save is."""
    from fsclobber_save import atomic_writer

    with atomic_writer(path, "wb") as f:
        f.write(data)


@pytest.fixture(params=["atomic_save", "atomic_writer"])
def save(request):
    """Each form of the save, as a call save(path, data)."""
    from fsclobber_save import atomic_save

    return atomic_save if request.param == "atomic_save" else write_with_writer


def run_python(script, *args, **kwargs):
    """Run script in a child of this interpreter with args as its argv, and
    return the finished process with its output as text."""
    return subprocess.run(
        [sys.executable, "-c", script, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=60,
        **kwargs,
    )


def searchable_by_all(path):
    """Whether every directory on the way to path lets everyone pass."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        if path == os.path.dirname(path):
            return True
        path = os.path.dirname(path)


def reachable_base():
    """A directory in which the unprivileged user can reach what we make, so
    that a refusal comes from the setting under test and not from the path
    to it (TMPDIR may lie in a private directory)."""
    for base in (tempfile.gettempdir(), "/tmp"):
        if os.path.isdir(base) and searchable_by_all(base):
            return base
    pytest.skip("no temporary directory that every user can reach")


def tree(root):
    """Every name under root with the content of each file (None for a
    directory, and for a symbolic link what it points to): the whole state
    a test compares before and after a call."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                content = ("symbolic link to", os.readlink(path))
            elif name in dirnames:
                content = None
            else:
                with open(path, "rb") as f:
                    content = f.read()
            state[os.path.relpath(path, root)] = content
    return state
