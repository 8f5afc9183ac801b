"""The README's behaviour tables, run row by row on this interpreter.

Each row of the tables below gives an example call and, per contender, the
result: `None` (the rename was done) or the exact exception, type and
message, that the call raises (nothing renamed).  Where a result differs
between interpreters, the cell says so in clauses such as
"3.8 to 3.11: ...; 3.12 and later: ...; PyPy: ...", and the clause for this
interpreter is the one checked (on PyPy its own clause where there is one,
else the one for its Python version).  So the README stays true on every
interpreter the suite runs on, and a row that stops being true fails here.
"""

import os
import pathlib
import re
import sys
import warnings

import pytest

import fsclobber
from conftest import FS_ENCODING, tree

# The tables give the results under a UTF-8 file-system encoding, as the
# README says; tests/test_encodings.py checks what changes under others.
pytestmark = pytest.mark.skipif(
    FS_ENCODING != "utf-8",
    reason="the README's tables are for a UTF-8 file-system encoding, "
    f"not {FS_ENCODING}",
)

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

# The files every example starts from, as the README says.
FILES = {"a": b"a", "b": b"b", b"\xff": b"\xff"}


def table_rows(heading):
    """The rows of the first table under the given heading, each as a dict
    from column title to cell text."""
    text = README.read_text(encoding="utf-8")
    section = text.split(f"\n{heading}\n", 1)[1]
    lines = []
    for line in section.splitlines():
        if line.startswith("|"):
            lines.append(line)
        elif lines:
            break
    cells = [split_row(line) for line in lines]
    titles, rows = cells[0], cells[2:]
    return [dict(zip(titles, row)) for row in rows]


def split_row(line):
    # A cell's code may hold "|" only escaped, as Markdown requires.
    parts = re.split(r"(?<!\\)\|", line.strip())[1:-1]
    return [part.strip().replace("\\|", "|") for part in parts]


def for_this_version(cell):
    """The part of a cell that holds on this interpreter."""
    clauses = re.split(
        r";\s+(?=(?:3\.\d+ (?:to 3\.\d+|and later)|PyPy):)", cell
    )
    if len(clauses) == 1 and not re.match(
        r"(3\.\d+ (to|and later)|PyPy):", cell
    ):
        return cell
    pypy = [c for c in clauses if c.startswith("PyPy: ")]
    if pypy and sys.implementation.name == "pypy":
        return pypy[0][len("PyPy: ") :]
    clauses = [c for c in clauses if not c.startswith("PyPy: ")]
    here = sys.version_info[:2]
    for clause in clauses:
        m = re.match(r"3\.(\d+) (?:to 3\.(\d+)|and later): (.*)", clause, re.S)
        assert m, f"unreadable version clause: {clause!r}"
        low, high = int(m[1]), int(m[2] or 99)
        if low <= here[1] <= high:
            return m[3]
    pytest.fail(f"no clause for {here[0]}.{here[1]} in {cell!r}")


def first_code(cell):
    m = re.search(r"`([^`]+)`", cell)
    assert m, f"no `code` in {cell!r}"
    return m[1]


class Name(str):
    pass


def run(example, function, directory):
    """Run one example with `replace` bound to function, in directory
    holding FILES; return (outcome, warnings, tree afterwards)."""
    for name, data in FILES.items():
        path = os.path.join(os.fsencode(directory), os.fsencode(name))
        with open(path, "wb") as f:
            f.write(data)
    names = {"replace": function, "pathlib": pathlib, "Name": Name}
    cwd = os.getcwd()
    os.chdir(directory)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = eval(example, names)
            except Exception as exc:
                outcome = f"{type(exc).__name__}: {exc}"
            else:
                outcome = repr(result)
    finally:
        os.chdir(cwd)
    return outcome, [w.category.__name__ for w in caught], tree(directory)


def check(cell, example, function, directory):
    expected = for_this_version(cell)
    outcome, caught, after = run(example, function, directory)
    assert outcome == first_code(expected), (example, expected)
    if outcome == "None":
        assert after != tree_of_files(), "a call that returned None renamed"
    else:
        assert after == tree_of_files(), "a refused call renamed something"
    said = set(re.findall(r"`(\w+Warning)`", expected))
    assert set(caught) == said, (example, caught)


def tree_of_files():
    return {os.fsdecode(name): data for name, data in FILES.items()}


ARGUMENT_ROWS = table_rows("### What each kind of argument does")
DIFFERENCE_ROWS = table_rows("### Differences from os.replace")


# A row with no one-line example ("—") is checked by a test of its own.
RUNNABLE_ROWS = [row for row in ARGUMENT_ROWS if row["example"] != "—"]


@pytest.mark.parametrize(
    "row", RUNNABLE_ROWS, ids=[row["argument"] for row in RUNNABLE_ROWS]
)
def test_argument_table_row_holds(tmp_path, row):
    check(
        row["result"], first_code(row["example"]), fsclobber.replace, tmp_path
    )


@pytest.mark.parametrize(
    "row", DIFFERENCE_ROWS, ids=[row[""] for row in DIFFERENCE_ROWS]
)
@pytest.mark.parametrize(
    "column, function",
    [("`fsclobber.replace`", fsclobber.replace), ("`os.replace`", os.replace)],
    ids=["fsclobber", "os"],
)
def test_differences_table_row_holds(tmp_path, row, column, function):
    check(row[column], first_code(row["example"]), function, tmp_path)
