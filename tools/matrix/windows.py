"""The module's Windows form, compiled and linked with mingw-w64 against
CPython 3.13's own headers, from the same source tarball the source-built
interpreters use; nothing is run (no Windows interpreter is at hand here).

- the full API: module/fsclobber.cpp compiled with warnings as errors;
- the stable ABI: compiled likewise with Py_LIMITED_API 3.10, and linked
  into fsclobber.pyd against an import library of python3.dll, made from
  the tarball's list of the stable ABI (Misc/stable_abi.toml).  The result
  must import python3.dll, call MoveFileExW and export PyInit_fsclobber and
  nothing else.

The system layer itself runs under Wine in tools/windows-check.
"""

from __future__ import annotations

import os
import re
import tarfile
import tomllib

from . import debian, jobs, table

PREFIX = "x86_64-w64-mingw32-"
CXX = PREFIX + "g++-posix"
# As meson builds the module: C++17, warning level 3, no exceptions, no
# RTTI; and warnings as errors.
FLAGS = [
    "-std=c++17",
    "-O2",
    "-Wall",
    "-Wextra",
    "-Wpedantic",
    "-Werror",
    "-fno-exceptions",
    "-fno-rtti",
]
STABLE_ABI = "-DPy_LIMITED_API=0x030A0000"


def headers(work: str, log: jobs.Log) -> tuple[list[str], str]:
    """The include options for CPython's Windows headers, and the path of
    the stable ABI's list, from the tarball."""
    tarball = debian.fetch(table.load().sources["cpython"], log)
    wanted = ("/Include/", "/PC/pyconfig.h.in", "/Misc/stable_abi.toml")
    with tarfile.open(tarball) as tar:
        members = [
            m for m in tar.getmembers() if any(w in m.name for w in wanted)
        ]
        tar.extractall(work, members=members, filter="tar")
    (top,) = os.listdir(work)
    src = os.path.join(work, top)
    pc = os.path.join(work, "pc")
    os.makedirs(pc)
    # The Windows configuration header is used as it is: its one template
    # line is the free-threaded build's, left commented out.
    with open(os.path.join(src, "PC", "pyconfig.h.in"), "rb") as f:
        config = f.read()
    with open(os.path.join(pc, "pyconfig.h"), "wb") as f:
        f.write(config)
    return (
        [f"-I{os.path.join(src, 'Include')}", f"-I{pc}"],
        os.path.join(src, "Misc", "stable_abi.toml"),
    )


def import_library(listing: str, work: str, log: jobs.Log) -> str:
    """libpython3.a, the import library of python3.dll: every function and
    data item of the stable ABI."""
    with open(listing, "rb") as f:
        abi = tomllib.load(f)
    lines = ["LIBRARY python3.dll", "EXPORTS"]
    lines += sorted(abi["function"])
    lines += [f"{name} DATA" for name in sorted(abi["data"])]
    definition = os.path.join(work, "python3.def")
    with open(definition, "w") as f:
        f.write("\n".join(lines) + "\n")
    library = os.path.join(work, "libpython3.a")
    # In TMPDIR, dlltool leaves two empty files of its own each time: the
    # job's directory, which goes with it.
    log.run(
        [
            PREFIX + "dlltool",
            "-d",
            definition,
            "-l",
            library,
            "-D",
            "python3.dll",
        ],
        env=dict(os.environ, TMPDIR=work),
    )
    return library


def pe_tables(dump: str) -> tuple[list[str], list[str], list[str]]:
    """From objdump -p of a Windows library: the DLLs it imports from,
    the names it exports, and the functions it imports."""
    dlls = re.findall(r"DLL Name: (\S+)", dump)
    exports = re.findall(r"^\s+\[\s*\d+\] (\S+)$", dump, re.M)
    calls = re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)$", dump, re.M)
    return dlls, exports, calls


def check(work: str, log: jobs.Log) -> None:
    debian.ensure([CXX], log)
    includes, listing = headers(os.path.join(work, "cpython"), log)
    source = os.path.join(table.ROOT, "module", "fsclobber.cpp")
    full = os.path.join(work, "full.o")
    log.run([CXX, *FLAGS, *includes, "-c", source, "-o", full])
    log.say("the full API: compiled")
    abi3 = os.path.join(work, "abi3.o")
    log.run([CXX, *FLAGS, STABLE_ABI, *includes, "-c", source, "-o", abi3])
    import_library(listing, work, log)
    pyd = os.path.join(work, "fsclobber.pyd")
    log.run(
        [
            CXX,
            "-shared",
            "-o",
            pyd,
            abi3,
            f"-L{work}",
            "-lpython3",
            "-static-libgcc",
            "-static-libstdc++",
            "-Wl,--fatal-warnings",
        ]
    )
    dump = log.run([PREFIX + "objdump", "-p", pyd], capture=True).stdout
    dlls, exports, calls = pe_tables(dump)
    if "python3.dll" not in dlls:
        raise jobs.Failed(f"fsclobber.pyd imports {dlls}, not python3.dll")
    if exports != ["PyInit_fsclobber"]:
        raise jobs.Failed(f"fsclobber.pyd exports {exports}")
    if "MoveFileExW" not in calls:
        raise jobs.Failed(f"fsclobber.pyd calls no MoveFileExW: {calls}")
    log.say(
        f"the stable ABI: fsclobber.pyd linked; it imports {', '.join(dlls)}, "
        "calls MoveFileExW and exports PyInit_fsclobber alone"
    )
