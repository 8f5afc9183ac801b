"""The one way the test suite is run (Interpreter.test, interpreter.py):
from outside the tree, so that only the module under test can be imported,
in a fresh copy of an environment that holds the test requirements, with
a temporary directory of its own (pytest tidies away the directories of
earlier runs in a shared one, which a run beside it may still be using).
"""

from __future__ import annotations

import os

from . import table

PYTEST = ["-m", "pytest", "-p", "no:cacheprovider"]


def pytest_argv(python: str) -> list[str]:
    return [
        python,
        *PYTEST,
        "--rootdir",
        table.ROOT,
        "-c",
        os.path.join(table.ROOT, "pyproject.toml"),
        os.path.join(table.ROOT, "tests"),
    ]
