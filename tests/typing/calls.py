# Checked by mypy against the installed stubs and save (see .ci/run).
# Every line marked with an ignore must be an error: with
# --warn-unused-ignores, a stub that accepted it would make the ignore
# unused, and mypy fail.
import os
import pathlib

import fsclobber
from fsclobber_save import SaveRefused, atomic_save, atomic_writer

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

atomic_save("a", b"new")
atomic_save(path, bytearray(b"new"))
atomic_save(b"a", "new", encoding="utf-8")
with atomic_writer(path) as binary:
    binary.write(b"new")
with atomic_writer("a", "w", encoding="utf-8", newline="") as text:
    text.write("new")
refused: PermissionError = SaveRefused()

atomic_save("a", 5)  # type: ignore[arg-type]
atomic_save("a", b"new", "utf-8", 1)  # type: ignore[call-arg]
atomic_writer("a", "w")  # type: ignore[call-overload]
atomic_writer("a", "r", encoding="utf-8")  # type: ignore[call-overload]
with atomic_writer("a") as binary:
    binary.write("new")  # type: ignore[call-overload]
with atomic_writer("a", "w", encoding="utf-8") as text:
    text.write(b"new")  # type: ignore[arg-type]
