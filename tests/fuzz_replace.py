"""Fuzz fsclobber.replace() with arbitrary arguments (atheris).

Each input becomes zero to three positional arguments (sometimes keywords):
text with any code points (lone surrogates, NUL, very long), bytes of any
content, str subclasses that override everything, bytearray, memoryview,
path objects, numbers and None.  The only outcomes allowed are the
documented ones: None, OSError, TypeError, ValueError (UnicodeError is one).
A successful call must have moved its source to its destination.

Every name lives inside one private temporary directory: in fuzzed names a
path separator becomes "_", and every name starts with "f", so no name can
be "." or "..", climb out of the directory or name anything outside it.

The coverage that guides the fuzzer is the module's own: build it with
clang's -fsanitize=fuzzer-no-link and run it with atheris's sanitizer
runtime preloaded, as tools/fuzz does.  No Python code is instrumented:
that costs more than it finds, and under AddressSanitizer it takes minutes.

    tools/fuzz 60        (what CI runs)
    tools/fuzz 36000     (a long run)
    python tests/fuzz_replace.py FILE...   (run saved inputs once each)
"""

import os
import pathlib
import shutil
import sys
import tempfile

import atheris

import fsclobber
from helpers import Sneaky

ROOT = tempfile.mkdtemp(prefix="fsclobber-fuzz-")
ROOT_BYTES = os.fsencode(ROOT)
SEEDS = ("fa", "fb", "fc")  # files kept in ROOT so that renames can succeed
DOCUMENTED = (OSError, TypeError, ValueError)


# Overrides the module must not call point at a name that is still inside
# ROOT, and that no other argument ever names.
Sneaky.decoy = ROOT + "/decoy"


def text_name(fdp):
    length = fdp.ConsumeIntInRange(0, 40)
    if fdp.ConsumeProbability() < 0.02:
        length = 5000  # longer than any name the system takes
    text = fdp.ConsumeUnicode(length).replace("/", "_")
    return ROOT + "/f" + text


def bytes_name(fdp):
    data = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 40)).replace(b"/", b"_")
    return ROOT_BYTES + b"/f" + data


def seed_name(fdp):
    return ROOT + "/" + SEEDS[fdp.ConsumeIntInRange(0, len(SEEDS) - 1)]


MAKERS = [
    text_name,
    seed_name,
    seed_name,
    lambda fdp: Sneaky(seed_name(fdp)),
    lambda fdp: Sneaky(text_name(fdp)),
    bytes_name,
    lambda fdp: os.fsencode(seed_name(fdp)),
    lambda fdp: bytearray(bytes_name(fdp)),
    lambda fdp: memoryview(os.fsencode(seed_name(fdp))),
    lambda fdp: pathlib.Path(seed_name(fdp)),
    lambda fdp: fdp.ConsumeInt(8),
    lambda fdp: fdp.ConsumeFloat(),
    lambda fdp: None,
]


def system_bytes(arg):
    """The name the system sees for an argument replace() accepted."""
    if isinstance(arg, str):
        return os.fsencode(str.__str__(arg))
    return bytes(arg)


def restock():
    """Keep the seed files present, the decoy untouched and the directory
    small."""
    assert not os.path.lexists(os.path.join(ROOT, "decoy"))
    names = os.listdir(ROOT)
    if len(names) > 200:
        shutil.rmtree(ROOT)
        os.mkdir(ROOT)
    for seed in SEEDS:
        path = os.path.join(ROOT, seed)
        if not os.path.lexists(path):
            with open(path, "w") as f:
                f.write(seed)


def one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    count = [2, 2, 2, 2, 0, 1, 3][fdp.ConsumeIntInRange(0, 6)]
    args = [
        MAKERS[fdp.ConsumeIntInRange(0, len(MAKERS) - 1)](fdp)
        for _ in range(count)
    ]
    kwargs = {"new": "x"} if fdp.ConsumeProbability() < 0.02 else {}
    restock()
    try:
        result = fsclobber.replace(*args, **kwargs)
    except DOCUMENTED:
        return
    # Anything else, including an undocumented exception, propagates and
    # atheris reports it.
    assert result is None, result
    old, new = map(system_bytes, args)
    assert os.path.lexists(new), (old, new)
    if os.path.realpath(old) != os.path.realpath(new):
        assert not os.path.lexists(old), (old, new)


def main():
    try:
        atheris.Setup(sys.argv, one_input)
        atheris.Fuzz()
    finally:
        shutil.rmtree(ROOT, ignore_errors=True)


if __name__ == "__main__":
    main()
