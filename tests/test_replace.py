import errno
import json
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

import fsclobber
from conftest import (
    BYTES_KINDS,
    FS_ENCODING,
    KINDS,
    TEXT_KINDS,
    cpython_only,
    encodable,
    needs_undecodable_bytes,
    run_python,
    tree,
)
from helpers import NOMEMORY_CHILD, Sneaky, fresh, nomemory_job


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("new_kind", sorted(KINDS))
@pytest.mark.parametrize("old_kind", sorted(KINDS))
def test_replaces_existing_file(tmp_path, decoy, old_kind, new_kind):
    old, new = tmp_path / "new-content.tmp", tmp_path / "data.db"
    write(old, b"new content")
    write(new, b"old content")
    new_inode = os.stat(old).st_ino

    result = fsclobber.replace(KINDS[old_kind](old), KINDS[new_kind](new))

    assert result is None
    assert read(new) == b"new content"
    assert os.stat(new).st_ino == new_inode  # moved, not copied
    assert not old.exists()


@pytest.mark.parametrize(
    "name",
    [
        "plain",
        "with space and 'quotes'",
        "žluťoučký kůň",
        "日本語のファイル",
        "emoji-\U0001f600",
        "x" * 255,  # the longest name a Linux file system takes
    ],
)
@pytest.mark.parametrize("what", ["file", "directory"])
def test_renames_to_a_new_name(tmp_path, arg, what, name):
    if not encodable(name):
        # Such a name reaches the disk as UTF-8, which this encoding reads
        # back as other text (tests/test_encodings.py checks that case).
        pytest.skip(
            f"needs a file-system encoding that holds {name!r}, "
            f"not {FS_ENCODING}"
        )
    old, new = tmp_path / "source", tmp_path / name
    if what == "file":
        write(old, b"payload")
    else:
        old.mkdir()
        write(old / "inside", b"payload")

    assert fsclobber.replace(arg(old), arg(new)) is None

    expected = {"decoy": b"decoy", name: b"payload"}
    if what == "directory":
        expected.update({name: None, os.path.join(name, "inside"): b"payload"})
    assert tree(tmp_path) == expected


@needs_undecodable_bytes
@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_surrogate_escaped_names_reach_the_system_as_their_bytes(
    tmp_path, decoy, kind
):
    raw_dir = os.fsencode(tmp_path)
    old = os.path.join(raw_dir, b"raw-\xff\xfe")
    new = os.path.join(raw_dir, b"cooked-\xe9")
    write(old, b"payload")

    text_old, text_new = os.fsdecode(old), os.fsdecode(new)
    assert "\udcff" in text_old
    fsclobber.replace(KINDS[kind](text_old), KINDS[kind](text_new))

    assert read(new) == b"payload"
    assert sorted(os.listdir(raw_dir)) == [b"cooked-\xe9", b"decoy"]


def setup_file(path):
    write(path, b"file")


def setup_dir(path):
    path.mkdir()


def setup_full_dir(path):
    path.mkdir()
    write(path / "keep", b"keep")


# Renames the system refuses on Linux: (what old is, what new is, the
# exception, the errno values POSIX allows).  Onto a non-empty directory,
# ext4, btrfs and tmpfs say ENOTEMPTY and XFS says EEXIST.
REFUSALS = [
    (None, setup_file, FileNotFoundError, {errno.ENOENT}),
    (setup_file, setup_dir, IsADirectoryError, {errno.EISDIR}),
    (setup_file, setup_full_dir, IsADirectoryError, {errno.EISDIR}),
    (setup_dir, setup_file, NotADirectoryError, {errno.ENOTDIR}),
    (setup_dir, setup_full_dir, OSError, {errno.ENOTEMPTY, errno.EEXIST}),
]


@pytest.mark.parametrize("make_old, make_new, exc, codes", REFUSALS)
def test_refused_rename_raises_oserror_and_leaves_both(
    tmp_path, arg, make_old, make_new, exc, codes
):
    old, new = tmp_path / "old", tmp_path / "new"
    if make_old:
        make_old(old)
    make_new(new)
    before = tree(tmp_path)

    with pytest.raises(exc) as info:
        fsclobber.replace(arg(old), arg(new))

    assert info.value.errno in codes
    assert info.value.strerror == os.strerror(info.value.errno)
    assert info.value.filename is None
    assert info.value.filename2 is None
    assert tree(tmp_path) == before


def make_link(link, what):
    """A symbolic link to "target" beside it, which is a file, a directory
    or (dangling) nothing."""
    target = link.parent / "target"
    if what == "file":
        write(target, b"keep")
    elif what == "directory":
        target.mkdir()
    os.symlink("target", link)


@pytest.mark.parametrize("what", ["file", "directory", "dangling"])
def test_symbolic_link_at_the_destination_is_replaced_not_followed(
    tmp_path, arg, what
):
    old, link = tmp_path / "old", tmp_path / "link"
    write(old, b"payload")
    make_link(link, what)

    fsclobber.replace(arg(old), arg(link))

    assert not os.path.islink(link)
    assert read(link) == b"payload"
    expected = {"link": b"payload", "decoy": b"decoy"}
    if what != "dangling":
        expected["target"] = b"keep" if what == "file" else None
    assert tree(tmp_path) == expected


@pytest.mark.parametrize("what", ["file", "directory", "dangling"])
def test_directory_onto_a_symbolic_link_is_refused(tmp_path, arg, what):
    # rename(2) will not put a directory in a non-directory's place, and a
    # link is one, whatever it points to.
    old, link = tmp_path / "old", tmp_path / "link"
    old.mkdir()
    write(old / "inside", b"payload")
    make_link(link, what)
    before = tree(tmp_path)

    with pytest.raises(NotADirectoryError) as info:
        fsclobber.replace(arg(old), arg(link))

    assert info.value.errno == errno.ENOTDIR
    assert os.readlink(link) == "target"
    assert tree(tmp_path) == before


@pytest.fixture
def other_fs_dir(tmp_path):
    """A directory on another file system than tmp_path, if there is one."""
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm")
    path = tempfile.mkdtemp(dir="/dev/shm")
    try:
        if os.stat(path).st_dev == os.stat(tmp_path).st_dev:
            pytest.skip("/dev/shm is on the same file system as tmp")
        yield pathlib.Path(path)
    finally:
        shutil.rmtree(path)


def test_move_to_another_file_system_is_refused_not_copied(
    tmp_path, other_fs_dir, arg
):
    old, new = tmp_path / "old", other_fs_dir / "new"
    write(old, b"payload")
    write(new, b"keep")

    with pytest.raises(OSError) as info:
        fsclobber.replace(arg(old), arg(new))

    assert info.value.errno == errno.EXDEV
    assert read(old) == b"payload"
    assert read(new) == b"keep"


@needs_undecodable_bytes
@pytest.mark.parametrize("kind", BYTES_KINDS)
def test_undecodable_bytes_never_reach_the_system(tmp_path, decoy, kind):
    raw_old = os.path.join(os.fsencode(tmp_path), b"raw-\xff")
    write(raw_old, b"payload")
    before = tree(tmp_path)
    name = type(KINDS[kind](b"")).__name__

    with pytest.raises(
        TypeError, match=rf"^replace\(\) argument 1 must be str, not {name}$"
    ):
        fsclobber.replace(KINDS[kind](raw_old), KINDS[kind](tmp_path / "new"))

    assert tree(tmp_path) == before


# Byte sequences at the edges of what a strict UTF-8 decoder accepts, each
# inside a name, some placed across the eight-byte boundary of "fragment-".
UTF8_EDGES = [
    b"\xc2\x80",  # U+0080, the first two-byte character
    b"\xdf\xbf",  # U+07FF
    b"\xe0\xa0\x80",  # U+0800
    b"\xed\x9f\xbf",  # U+D7FF, just below the surrogates
    b"\xee\x80\x80",  # U+E000, just above them
    b"\xef\xbf\xbf",  # U+FFFF
    b"\xf0\x90\x80\x80",  # U+10000
    b"\xf4\x8f\xbf\xbf",  # U+10FFFF, the last
    b"\xc0\x80",  # overlong NUL
    b"\xc1\xbf",  # overlong
    b"\xe0\x9f\xbf",  # overlong
    b"\xf0\x8f\xbf\xbf",  # overlong
    b"\xed\xa0\x80",  # a surrogate, U+D800
    b"\xed\xbf\xbf",  # U+DFFF
    b"\xf4\x90\x80\x80",  # past U+10FFFF
    b"\xf5\x80\x80\x80",
    b"\xff",
    b"\x80",  # a continuation byte alone
    b"\xe2\x82",  # cut short
    b"\xe2\x82" + b"x",
    b"\xf0\x9f\x98",
    b"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
]


@pytest.mark.skipif(
    sys.getfilesystemencoding() != "utf-8", reason="a UTF-8 case"
)
@pytest.mark.parametrize("at", ["end", "across"])
@pytest.mark.parametrize("edge", UTF8_EDGES, ids=lambda b: b.hex())
def test_bytes_names_are_taken_as_the_strict_decoder_takes_them(
    tmp_path, edge, at
):
    # bytes names are checked in place rather than decoded; the outcome
    # must be the decoder's: the same bytes on disk, or TypeError.
    raw_dir = os.fsencode(tmp_path)
    old = os.path.join(raw_dir, b"old")
    write(old, b"payload")
    name = b"fragment" + edge if at == "across" else b"name-" + edge
    new = os.path.join(raw_dir, name)
    try:
        name.decode("utf-8", "strict")
    except UnicodeDecodeError:
        with pytest.raises(TypeError, match="argument 2 must be str, not b"):
            fsclobber.replace(os.fsdecode(old), new)
        assert os.listdir(raw_dir) == [b"old"]
    else:
        fsclobber.replace(old, new)
        assert os.listdir(raw_dir) == [name]


@pytest.mark.parametrize("which", ["old", "new"])
@pytest.mark.parametrize("where", ["start", "middle", "end"])
def test_nul_in_a_name_raises_and_renames_nothing(tmp_path, arg, which, where):
    # The system would read each name only up to the NUL: "data.db\0.tmp"
    # names data.db, which the caller never asked to move or overwrite.
    write(tmp_path / "data.db", b"precious")
    write(tmp_path / "source", b"payload")
    cut = {"start": "\0data.db", "middle": "data.db\0.tmp", "end": "data.db\0"}
    names = {"old": tmp_path / "source", "new": tmp_path / "target"}
    names[which] = str(tmp_path) + os.sep + cut[where]
    before = tree(tmp_path)

    with pytest.raises(ValueError, match="embedded null character"):
        fsclobber.replace(arg(names["old"]), arg(names["new"]))

    assert tree(tmp_path) == before


def test_subclass_instance_is_untouched(tmp_path, decoy):
    old, new = Sneaky(tmp_path / "old"), Sneaky(tmp_path / "new")
    old.marker = "kept"
    write(str.__str__(old), b"payload")

    fsclobber.replace(old, new)

    assert type(old) is Sneaky and old.marker == "kept"
    assert str.__str__(old) == str(tmp_path / "old")
    assert read(tmp_path / "new") == b"payload"


# PyPy 7.3 itself calls a str subclass's __len__ when it hands the
# instance to any C extension, before the extension's code runs: there, an
# error that __len__ raises is the call's, and nothing is renamed.
PYPY_CALLS_LEN = getattr(sys, "pypy_version_info", (99,))[0] < 8


@pytest.mark.parametrize("length", [0, -1, 40, "raises"])
def test_subclass_is_read_by_its_stored_characters(tmp_path, length):
    # A __len__ that is shorter than the name would cut the name short,
    # perhaps onto another file ("dat" for "data"); a longer one would
    # read past its end; one that raises must not stop the rename.  Only
    # the stored characters may count.
    class Lying(str):
        def __len__(self):
            if length == "raises":
                raise LookupError("__len__ was called")
            return length if length >= 0 else str.__len__(self) - 1

    write(tmp_path / "data", b"payload")
    write(tmp_path / "dat", b"other")
    old = Lying(os.path.join(tmp_path, "data"))
    # With a non-ASCII character, one outside the BMP and a surrogate escape
    # (the byte 0xFF), which the encoders treat apart.
    moved = os.fsdecode(b"moved-\xc3\xa9\xf0\x9f\x98\x80-\xff")
    new = Lying(os.path.join(tmp_path, moved))

    if length == "raises" and PYPY_CALLS_LEN:
        with pytest.raises(LookupError, match="__len__ was called"):
            fsclobber.replace(old, new)
        assert tree(tmp_path) == {"dat": b"other", "data": b"payload"}
        return
    fsclobber.replace(old, new)

    assert tree(tmp_path) == {"dat": b"other", moved: b"payload"}


class Path(pathlib.PurePosixPath):
    pass


# Calls that do not fit: (positional arguments, keywords, error, message).
# "A" and "B" stand for two existing files, which must be left alone.
UNFIT = [
    ((), {}, TypeError, r"replace\(\) takes exactly 2 arguments \(0 given\)"),
    (("A",), {}, TypeError, r"^replace\(\) takes exactly 2 arguments \(1 "),
    (("A", "B", "B"), {}, TypeError, r"^replace\(\) takes exactly 2 argum"),
    (("A", "B"), {"flags": 1}, TypeError, r"^replace\(\) takes no keyword"),
    ((), {"old": "A", "new": "B"}, TypeError, r"^replace\(\) takes no keyw"),
    ((1, "B"), {}, TypeError, r"^replace\(\) argument 1 must be str, not int"),
    (("A", None), {}, TypeError, r"^replace\(\) argument 2 must be str, not "),
    (("A", 2.5), {}, TypeError, r"^replace\(\) argument 2 must be str, not f"),
    ((["A"], "B"), {}, TypeError, r"^replace\(\) argument 1 must be str, not"),
    ((Path("A"), "B"), {}, TypeError, r"^replace\(\) argument 1 must be str"),
    pytest.param(
        ("A", b"\xff"),
        {},
        TypeError,
        r"^replace\(\) argument 2 must be str",
        marks=needs_undecodable_bytes,
    ),
    (("\ud800", "B"), {}, UnicodeEncodeError, "surrogates not allowed"),
]


@pytest.mark.parametrize("args, kwargs, exc, message", UNFIT)
def test_unfit_arguments_raise_and_leave_files(
    tmp_path, monkeypatch, args, kwargs, exc, message
):
    monkeypatch.chdir(tmp_path)
    write("A", b"a")
    write("B", b"b")

    with pytest.raises(exc, match=message):
        fsclobber.replace(*args, **kwargs)

    assert tree(tmp_path) == {"A": b"a", "B": b"b"}


@cpython_only
@pytest.mark.parametrize("outcome", ["success", "refused", "unfit"])
def test_leaves_reference_counts_and_memory_as_they_were(
    tmp_path, arg, outcome
):
    import tracemalloc

    a, b = tmp_path / "a", tmp_path / "b"
    write(a, b"payload")
    old, new = arg(fresh(a)), arg(fresh(b))
    if outcome == "refused":
        old = arg(fresh(tmp_path / "missing"))
    extra = (1,) if outcome == "unfit" else ()

    def call_many(n):
        nonlocal old, new
        for _ in range(n):
            try:
                fsclobber.replace(old, new, *extra)
            except (OSError, TypeError):
                pass
            if outcome == "success":
                old, new = new, old

    call_many(10)  # let caches (such as a str's UTF-8 form) settle
    counts = sys.getrefcount(old), sys.getrefcount(new)
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        call_many(2000)
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()

    assert (sys.getrefcount(old), sys.getrefcount(new)) == counts
    # A leaked converted name would cost at least its own size per call.
    assert grown < 2000 * 16


# The calls below, each with the interpreter's next allocation made to fail,
# in a directory of its own holding these files.  In a child, because the
# failing allocation must be the module's own and not one of the test
# runner's; one child for the whole table, because starting one is slow
# under emulation.
NOMEMORY_FILES = {b"plain": b"payload", b"raw-\xff": b"raw"}
RAW = 'os.fsdecode(b"raw-\\xff")'  # a surrogate escape
NOMEMORY_CASES = [
    # The wide path needs memory to decode a bytes-like object other than
    # bytes, or to encode a surrogate escape; the narrow parse would
    # refuse these arguments.
    ('bytearray(b"plain"), "target"', "MemoryError"),
    ('"plain", memoryview(b"target")', "MemoryError"),
    (f'{RAW}, "target"', "MemoryError"),
    (f'"plain", {RAW}', "MemoryError"),
    # Copying a subclass, or making a non-ASCII str's UTF-8 form (this one
    # is new, so it has none yet), fails, and under UTF-8 the narrow path,
    # whose names are the same, renames instead.
    ('Sub("plain"), Sub("target")', "renamed"),
    ('"plain", "targ\\xe9t"', "renamed"),
    # An exact ASCII str, and under UTF-8 an exact bytes name that
    # decodes, need no memory at all.
    ('"plain", "target"', "renamed"),
    ('b"plain", b"target"', "renamed"),
]


@pytest.fixture(scope="module")
def calls_without_memory(tmp_path_factory):
    """What each call of NOMEMORY_CASES gave.  These are the outcomes under
    UTF-8, so the child runs in UTF-8 mode whatever the locale;
    tests/test_encodings.py checks the others."""
    calls = [call for call, _ in NOMEMORY_CASES]
    child = run_python(
        NOMEMORY_CHILD,
        *nomemory_job(NOMEMORY_FILES, calls, [0]),
        cwd=tmp_path_factory.mktemp("nomemory"),
        env=dict(os.environ, PYTHONUTF8="1"),
    )
    assert child.returncode == 0, child.stderr
    answers = json.loads(child.stdout)
    if answers is None:
        pytest.skip("this interpreter has no _testcapi.set_nomemory")
    return {call: runs[0][1:] for call, runs in zip(calls, answers)}


@pytest.mark.parametrize("call, outcome", NOMEMORY_CASES)
def test_out_of_memory_is_reported_as_memory_error(
    calls_without_memory, call, outcome
):
    result, files = calls_without_memory[call]
    assert result == outcome
    raw = [b"raw-\xff".hex(), b"raw".hex()]
    if outcome == "renamed":
        landed = b"targ\xc3\xa9t" if "targ\\xe9t" in call else b"target"
        assert sorted(files) == sorted([[landed.hex(), b"payload".hex()], raw])
    else:
        assert sorted(files) == sorted(
            [[b"plain".hex(), b"payload".hex()], raw]
        )
