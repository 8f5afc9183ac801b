"""Names under file-system encodings other than UTF-8, each checked by the
bytes that reach the disk.  The cases run in child interpreters started in
a locale with that encoding: one child per encoding runs every table of
it, each case in a directory of its own (starting an interpreter takes a
second or more under emulation)."""

import json

import pytest

from conftest import run_python
from helpers import LOCALES, TESTS, locale_env


def run_in_locale(encoding, script, cases, directory):
    """Run script in a child started in the locale that gives encoding,
    with the JSON list of cases as its argument, in directory; return its
    JSON answer, or skip where the locale gives another encoding."""
    env = locale_env(encoding)
    child = run_python(
        script, json.dumps(cases), TESTS, cwd=directory, env=env
    )
    assert child.returncode == 0, child.stderr
    actual, answer = child.stdout.split("\n", 1)
    if actual != encoding:
        pytest.skip(f"locale {LOCALES[encoding]} gives {actual} here")
    return json.loads(answer)


# One child per encoding, given three tables (JSON):
#
# "names": for each new name (an expression from CASES), in a directory of
#   its own holding the file "source": what replace("source", new) raised,
#   or "renamed", and the names then on disk (hex) with their contents;
# "as_os": the calls (two names, as an expression) whose error is also
#   os.replace()'s: for each, what each of the two raised, type and text;
# "nomemory": for each call (its two names, an expression from
#   NOMEMORY_CASES), allocation k of the call made to fail, for k = 0, 1,
#   ..., 5 in turn (k = -1: no failure), each run from the same files made
#   fresh in a directory of its own: what the call raised (or "renamed")
#   and the names then on disk (helpers.calls_without_memory); null
#   without _testcapi.set_nomemory.
CHILD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[2])
import fsclobber
import helpers
print(sys.getfilesystemencoding())
tables = json.loads(sys.argv[1])
top = os.getcwd()
answers = {}


def fresh(name):
    os.mkdir(os.path.join(top, name))
    os.chdir(os.path.join(top, name))


answers["names"] = []
for i, new in enumerate(tables["names"]):
    fresh(f"names-{i}")
    with open("source", "wb") as f:
        f.write(b"payload")
    try:
        fsclobber.replace("source", eval(new))
    except Exception as exc:
        outcome = type(exc).__name__
    else:
        outcome = "renamed"
    names = os.listdir(b".")
    contents = [open(n, "rb").read().hex() for n in names]
    answers["names"].append([outcome, [n.hex() for n in names], contents])

answers["as_os"] = []
for call in tables["as_os"]:
    fresh(f"as-os-{len(answers['as_os'])}")
    with open("source", "wb") as f:
        f.write(b"payload")
    raised = []
    for function in (fsclobber.replace, os.replace):
        try:
            function(*eval(call))
        except Exception as exc:
            raised.append([type(exc).__name__, str(exc)])
        else:
            raised.append(["renamed"])
    answers["as_os"].append(raised + [[n.hex() for n in os.listdir(b".")]])

os.chdir(top)
files = {b"src": b"src", b"caf\xe9-src": b"caf\xe9-src"}
answers["nomemory"] = helpers.calls_without_memory(
    files, tables["nomemory"], list(range(-1, 6))
)
print(json.dumps(answers))
"""

# (encoding, the new name as an expression, the name that appears on disk or
# the exception raised).  The source is always the ASCII name "source".
CASES = [
    ("ascii", "'plain'", b"plain"),
    ("ascii", "b'plain'", b"plain"),
    # ascii decodes no byte above 0x7f, strictly: refused, nothing moves.
    ("ascii", "b'caf\\xe9'", "TypeError"),
    # Text ascii cannot hold is refused, as os.replace() refuses it: its
    # UTF-8 form would name another file than the rest of the interpreter
    # can name.
    ("ascii", "'caf\\xe9'", "UnicodeEncodeError"),
    ("ascii", "'\\u20ac'", "UnicodeEncodeError"),
    # A surrogate escape (os.fsdecode of b"caf\xe9") gives back its byte.
    ("ascii", "'caf\\udce9'", b"caf\xe9"),
    ("ascii", "'a\\x00b'", "ValueError"),
    ("ascii", "'\\xe9\\x00b'", "ValueError"),
    # Latin-1 decodes every byte, so no bytes name is refused.
    ("iso8859-1", "b'caf\\xe9'", b"caf\xe9"),
    ("iso8859-1", "bytearray(b'\\x80\\xff')", b"\x80\xff"),
    ("iso8859-1", "'caf\\xe9'", b"caf\xe9"),
    ("iso8859-1", "'\\u20ac'", "UnicodeEncodeError"),
    ("iso8859-1", "'\\xe9\\u20ac'", "UnicodeEncodeError"),
    ("iso8859-1", "helpers.Sub('\\u20ac')", "UnicodeEncodeError"),
    ("iso8859-1", "b'a\\x00b'", "ValueError"),
    ("iso8859-1", "'\\u20ac\\x00'", "ValueError"),
]


# (encoding, the call's two names as an expression).  The directory holds
# "src" and b"caf\xe9-src" (the Latin-1 "café-src"); `listed` stands for the
# name os.listdir() gives for the latter.
LISTED = 'os.fsdecode(b"caf\\xe9-src")'
NOMEMORY_CASES = [
    ("iso8859-1", '"src", "caf\\xe9-dst"'),
    ("iso8859-1", '"caf\\xe9-src", "dst"'),
    ("iso8859-1", f'{LISTED}, "dst"'),
    ("iso8859-1", 'Sub("caf\\xe9-src"), Sub("dst")'),
    ("iso8859-1", 'Sub("src"), "dst"'),
    ("iso8859-1", 'b"caf\\xe9-src", b"dst"'),
    ("ascii", f'{LISTED}, "dst"'),
    ("ascii", 'Sub("src"), Sub("dst")'),
    ("ascii", '"src", "caf\\xe9-dst"'),
    ("ascii", 'b"src", "dst"'),
]


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    """For an encoding, its tables and what its child answered: the child
    of an encoding runs the first time one of its cases is asked for."""
    done = {}

    def answer(encoding):
        if encoding not in done:
            tables = {
                "names": [new for e, new, _ in CASES if e == encoding],
                "as_os": [c for e, c in AS_OS_CASES if e == encoding],
                "nomemory": [c for e, c in NOMEMORY_CASES if e == encoding],
            }
            directory = tmp_path_factory.mktemp(encoding)
            try:
                done[encoding] = (
                    tables,
                    run_in_locale(encoding, CHILD, tables, directory),
                )
            except pytest.skip.Exception as skip:
                done[encoding] = skip
        if isinstance(done[encoding], pytest.skip.Exception):
            raise done[encoding]
        return done[encoding]

    return answer


@pytest.mark.parametrize("encoding, new, outcome", CASES)
def test_names_reach_the_disk_in_the_file_system_encoding(
    answers, encoding, new, outcome
):
    tables, answered = answers(encoding)
    result, names, contents = answered["names"][tables["names"].index(new)]
    names = [bytes.fromhex(name) for name in names]
    if isinstance(outcome, bytes):
        assert result == "renamed"
        assert names == [outcome]
        assert contents == [b"payload".hex()]
    else:
        assert result == outcome
        assert names == [b"source"]


# Text the encoding cannot hold is refused with the error os.replace()
# gives for it, whichever argument holds it, and nothing is renamed.
AS_OS_CASES = [
    ("ascii", '"source", "caf\\xe9"'),
    ("ascii", '"caf\\xe9", "source"'),
    ("iso8859-1", '"source", "\\u20ac"'),
]


@pytest.mark.parametrize("encoding, call", AS_OS_CASES)
def test_text_the_encoding_cannot_hold_is_refused_as_os_replace_does(
    answers, encoding, call
):
    tables, answered = answers(encoding)
    ours, theirs, names = answered["as_os"][tables["as_os"].index(call)]
    assert ours[0] == "UnicodeEncodeError"
    assert ours == theirs
    assert names == [b"source".hex()]


@pytest.mark.parametrize("encoding, names", NOMEMORY_CASES)
def test_memory_failure_never_renames_under_another_name(
    answers, encoding, names
):
    # Under these encodings the narrow path's names (UTF-8) are other names
    # on disk than the ones asked for.  Whichever allocation fails, the call
    # either raises MemoryError and leaves both files, or does exactly what
    # it does with memory to spare.
    tables, answered = answers(encoding)
    if answered["nomemory"] is None:
        pytest.skip("this interpreter has no _testcapi.set_nomemory")
    index = tables["nomemory"].index(names)
    (_, expected, expected_files), *failing = answered["nomemory"][index]
    expected_names = [name for name, _ in expected_files]
    untouched = sorted([b"caf\xe9-src".hex(), b"src".hex()])
    assert [k for k, _, _ in failing] == list(range(6))
    for k, outcome, files in failing:
        names_after = [name for name, _ in files]
        assert (outcome, names_after) in [
            ("MemoryError", untouched),
            (expected, expected_names),
        ], f"allocation {k} failed: {outcome}, {names_after}"
