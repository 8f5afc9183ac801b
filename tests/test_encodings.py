"""Names under file-system encodings other than UTF-8, each checked by the
bytes that reach the disk.  Every case runs in a child interpreter started
in a locale with that encoding."""

import os

import pytest

from conftest import run_python

# Environments that give the child each encoding.  The Latin-1 locale has
# to exist (localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1).
LOCALES = {
    "ascii": "C",
    "iso8859-1": "en_US.ISO-8859-1",
}

CHILD = """
import sys
import fsclobber
print(sys.getfilesystemencoding())
new = eval(sys.argv[1])  # an expression from the table below
try:
    fsclobber.replace("source", new)
except Exception as exc:
    print(type(exc).__name__)
else:
    print("renamed")
"""

# (encoding, the new name as an expression, the name that appears on disk or
# the exception raised).  The source is always the ASCII name "source".
CASES = [
    ("ascii", "'plain'", b"plain"),
    ("ascii", "b'plain'", b"plain"),
    # ascii decodes no byte above 0x7f, strictly: refused, nothing moves.
    ("ascii", "b'caf\\xe9'", "TypeError"),
    # Text ascii cannot hold takes the narrow path and lands as UTF-8.
    ("ascii", "'caf\\xe9'", b"caf\xc3\xa9"),
    ("ascii", "'\\u20ac'", b"\xe2\x82\xac"),
    # A surrogate escape (os.fsdecode of b"caf\xe9") gives back its byte.
    ("ascii", "'caf\\udce9'", b"caf\xe9"),
    ("ascii", "'a\\x00b'", "ValueError"),
    ("ascii", "'\\xe9\\x00b'", "ValueError"),
    # Latin-1 decodes every byte, so no bytes name is refused.
    ("iso8859-1", "b'caf\\xe9'", b"caf\xe9"),
    ("iso8859-1", "bytearray(b'\\x80\\xff')", b"\x80\xff"),
    ("iso8859-1", "'caf\\xe9'", b"caf\xe9"),
    ("iso8859-1", "'\\u20ac'", b"\xe2\x82\xac"),
    ("iso8859-1", "'\\xe9\\u20ac'", b"\xc3\xa9\xe2\x82\xac"),
    ("iso8859-1", "b'a\\x00b'", "ValueError"),
    ("iso8859-1", "'\\u20ac\\x00'", "ValueError"),
]


@pytest.mark.parametrize("encoding, new, outcome", CASES)
def test_names_reach_the_disk_in_the_file_system_encoding(
    tmp_path, encoding, new, outcome
):
    (tmp_path / "source").write_bytes(b"payload")
    env = dict(
        os.environ,
        LC_ALL=LOCALES[encoding],
        PYTHONUTF8="0",
        PYTHONCOERCECLOCALE="0",
    )
    child = run_python(CHILD, new, cwd=tmp_path, env=env)
    assert child.returncode == 0, child.stderr
    actual, result = child.stdout.split()
    if actual != encoding:
        pytest.skip(f"locale {LOCALES[encoding]} gives {actual} here")

    names = os.listdir(os.fsencode(tmp_path))
    if isinstance(outcome, bytes):
        assert result == "renamed"
        assert names == [outcome]
        with open(os.path.join(os.fsencode(tmp_path), outcome), "rb") as f:
            assert f.read() == b"payload"
    else:
        assert result == outcome
        assert names == [b"source"]


# After replace() has put text that ascii cannot represent on disk as UTF-8,
# the rest of the interpreter, which encodes names with the file-system
# encoding, cannot name the file.
UNREACHABLE = """
import os, sys
import fsclobber
print(sys.getfilesystemencoding())
fsclobber.replace("source", "caf\\xe9")
try:
    open("caf\\xe9").close()
except Exception as exc:
    print(type(exc).__name__)
print(os.path.exists("caf\\xe9"), os.listdir(b"."))
"""


def test_name_ascii_cannot_represent_is_unreachable_by_that_name(tmp_path):
    (tmp_path / "source").write_bytes(b"payload")
    env = dict(os.environ, LC_ALL="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    child = run_python(UNREACHABLE, cwd=tmp_path, env=env)
    assert child.returncode == 0, child.stderr
    encoding, *lines = child.stdout.splitlines()
    if encoding != "ascii":
        pytest.skip(f"locale C gives {encoding} here")
    assert lines == [
        "UnicodeEncodeError",
        "False [b'caf\\xc3\\xa9']",
    ]


# Makes each allocation k of one call fail in turn, and prints, per k, what
# the call raised (or "renamed") and the names then on disk; k = -1 is the
# call with no failure.  Every run starts from the same files, made fresh.
NOMEMORY_CHILD = """
import os, shutil, sys
import fsclobber
try:
    from _testcapi import remove_mem_hooks, set_nomemory
except (ImportError, OSError):  # Debian's PyPy: FileNotFoundError
    sys.exit(77)
print(sys.getfilesystemencoding())

class Sub(str):
    pass

for k in range(-1, 6):
    os.mkdir("run")
    os.chdir("run")
    with open("src", "wb") as f:
        f.write(b"src")
    with open(b"caf\\xe9-src", "wb") as f:
        f.write(b"caf\\xe9-src")
    listed = [n for n in os.listdir(".") if n != "src"][0]
    old, new = eval(sys.argv[1])  # an expression from the table below
    if k >= 0:
        set_nomemory(k, k + 1)
    try:
        fsclobber.replace(old, new)
    except BaseException as exc:
        remove_mem_hooks()
        outcome = type(exc).__name__
    else:
        remove_mem_hooks()
        outcome = "renamed"
    print(k, outcome, sorted(os.listdir(b".")))
    os.chdir("..")
    shutil.rmtree("run")
"""

# (encoding, the call's two names as an expression).  The directory holds
# "src" and b"caf\xe9-src" (the Latin-1 "café-src"); `listed` is the name
# os.listdir() gives for the latter.
NOMEMORY_CASES = [
    ("iso8859-1", '"src", "caf\\xe9-dst"'),
    ("iso8859-1", '"caf\\xe9-src", "dst"'),
    ("iso8859-1", 'listed, "dst"'),
    ("iso8859-1", 'Sub("caf\\xe9-src"), Sub("dst")'),
    ("iso8859-1", 'Sub("src"), "dst"'),
    ("iso8859-1", 'b"caf\\xe9-src", b"dst"'),
    ("ascii", 'listed, "dst"'),
    ("ascii", 'Sub("src"), Sub("dst")'),
    ("ascii", '"src", "caf\\xe9-dst"'),
    ("ascii", 'b"src", "dst"'),
]


@pytest.mark.parametrize("encoding, names", NOMEMORY_CASES)
def test_memory_failure_never_renames_under_another_name(
    tmp_path, encoding, names
):
    # Under these encodings the narrow path's names (UTF-8) are other names
    # on disk than the ones asked for.  Whichever allocation fails, the call
    # either raises MemoryError and leaves both files, or does exactly what
    # it does with memory to spare.
    env = dict(
        os.environ,
        LC_ALL=LOCALES[encoding],
        PYTHONUTF8="0",
        PYTHONCOERCECLOCALE="0",
    )
    child = run_python(NOMEMORY_CHILD, names, cwd=tmp_path, env=env)
    if child.returncode == 77:
        pytest.skip("this interpreter has no _testcapi.set_nomemory")
    assert child.returncode == 0, child.stderr
    actual, *lines = child.stdout.splitlines()
    if actual != encoding:
        pytest.skip(f"locale {LOCALES[encoding]} gives {actual} here")
    runs = [line.split(" ", 2) for line in lines]
    (_, expected, expected_names), *failing = runs
    untouched = str(sorted([b"caf\xe9-src", b"src"]))
    assert [k for k, _, _ in failing] == [str(k) for k in range(6)]
    for k, outcome, names_after in failing:
        assert (outcome, names_after) in {
            ("MemoryError", untouched),
            (expected, expected_names),
        }, f"allocation {k} failed: {outcome}, {names_after}"
