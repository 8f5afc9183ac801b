"""What the suite and the scripts beside it (soak.py, leakcheck.py,
fuzz_replace.py) share.  No pytest here: the scripts, and the children the
tests start, import it too (with this directory on sys.path)."""

import json
import os
import sys

TESTS = os.path.dirname(os.path.abspath(__file__))

# Locales that give the interpreter each file-system encoding.  The Latin-1
# one has to exist (localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1).
LOCALES = {
    "utf-8": "C.UTF-8",
    "ascii": "C",
    "iso8859-1": "en_US.ISO-8859-1",
}


def locale_env(encoding):
    """The environment of a child started in the locale that gives that
    encoding, without UTF-8 mode or locale coercion to change it."""
    return dict(
        os.environ,
        LC_ALL=LOCALES[encoding],
        PYTHONUTF8="0",
        PYTHONCOERCECLOCALE="0",
    )


class Sub(str):
    """A str subclass with nothing of its own."""


class Sneaky(str):
    """A str subclass whose every override points at a decoy file.

    The module must rename the characters the instance stores; if it called
    any of these, the decoy would be moved instead.
    """

    decoy = "/nonexistent/decoy"

    def __str__(self):
        return self.decoy

    def __fspath__(self):
        return self.decoy

    def __len__(self):
        return len(self.decoy)

    def __getitem__(self, index):
        return self.decoy[index]

    def __iter__(self):
        return iter(self.decoy)

    def encode(self, *args, **kwargs):
        return self.decoy.encode(*args, **kwargs)


def fresh(text):
    """text (or a path) as a str of our own, never interned or shared, so
    that its reference count is the caller's alone and no UTF-8 form is
    cached in it yet."""
    return "".join(list(str(text)))


def calls_without_memory(files, calls, failing):
    """Each call (an expression giving the two arguments, with os and Sub
    at hand) with allocation k of the interpreter made to fail, for each k
    of failing (-1: none), in a new directory of its own under the current
    one, holding files (name: content, both bytes).  For each call, a list
    of [k, what it raised or "renamed", the names then in its directory
    with their contents, in hex].  None where the interpreter has no
    _testcapi.set_nomemory.  The failing allocation must be the module's:
    run this in a child, not in the test runner."""
    try:
        from _testcapi import remove_mem_hooks, set_nomemory
    except (ImportError, OSError):  # Debian's PyPy: FileNotFoundError
        return None
    import fsclobber

    top = os.getcwd()
    answers = []
    for j, call in enumerate(calls):
        runs = []
        for k in failing:
            directory = os.path.join(top, f"nomemory-{j}-{k}")
            os.mkdir(directory)
            os.chdir(directory)
            for name, content in files.items():
                with open(name, "wb") as f:
                    f.write(content)
            old, new = eval(call, {"os": os, "Sub": Sub})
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
            on_disk = []
            for name in sorted(os.listdir(b".")):
                with open(name, "rb") as f:
                    on_disk.append([name.hex(), f.read().hex()])
            runs.append([k, outcome, on_disk])
        answers.append(runs)
    os.chdir(top)
    return answers


# Runs calls_without_memory in a child: its one argument is the JSON of
# {"files": {name hex: content hex}, "calls": [...], "failing": [...]};
# it prints the JSON of the answer.
NOMEMORY_CHILD = """
import json, sys
sys.path.insert(0, sys.argv[2])
import helpers
job = json.loads(sys.argv[1])
files = {bytes.fromhex(n): bytes.fromhex(c) for n, c in job["files"].items()}
answer = helpers.calls_without_memory(files, job["calls"], job["failing"])
print(json.dumps(answer))
"""


def nomemory_job(files, calls, failing):
    """The arguments of NOMEMORY_CHILD for these calls."""
    job = {
        "files": {n.hex(): c.hex() for n, c in files.items()},
        "calls": calls,
        "failing": failing,
    }
    return [json.dumps(job), TESTS]


if __name__ == "__main__":
    sys.exit("helpers.py is imported, not run")
