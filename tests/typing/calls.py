# Checked by mypy against the installed stubs (see .ci/run).  Every line
# marked with an ignore must be an error: with --warn-unused-ignores, a stub
# that accepted it would make the ignore unused, and mypy fail.
import os
import pathlib

import fsclobber

path = pathlib.Path("a")
fsclobber.replace("a", "b")
fsclobber.replace(b"a", b"b")
fsclobber.replace(bytearray(b"a"), memoryview(b"b"))
fsclobber.replace(os.fspath(path), os.fsdecode(b"b"))

fsclobber.replace(path, "b")  # type: ignore[arg-type]
fsclobber.replace("a", pathlib.PurePosixPath("b"))  # type: ignore[arg-type]
fsclobber.replace(1, "b")  # type: ignore[arg-type]
fsclobber.replace("a", None)  # type: ignore[arg-type]
fsclobber.replace("a")  # type: ignore[call-arg]
fsclobber.replace("a", "b", "c")  # type: ignore[call-arg]
fsclobber.replace(old="a", new="b")  # type: ignore[call-arg]
