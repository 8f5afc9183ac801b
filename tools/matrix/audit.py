"""Repairing and auditing wheels: each must need no shared library but the
C library, carry the lowest manylinux tag of its architecture, have nothing
grafted into it, and, for the stable ABI, use nothing outside it."""

from __future__ import annotations

import os
import platform
import re
import shutil
import sys
import tempfile
import zipfile

from packaging.tags import Tag
from packaging.utils import parse_wheel_filename

from . import build, derive, files, jobs, table
from .interpreter import Interpreter

MUSL = derive.MUSL

# auditwheel on musl, told where the C library is.  It looks for musl only
# where Alpine keeps it (/lib/libc.musl-ARCH.so.1), and Debian keeps it
# elsewhere; making that file on this machine would make every auditwheel
# here take the machine for a musl one.  Given the library, auditwheel asks
# it its version (1.2) and runs as itself.
MUSL_AUDITWHEEL = """
import pathlib, sys
import auditwheel.libc
libc = pathlib.Path(sys.argv.pop(1))
auditwheel.libc._find_musl_libc = lambda: libc
from auditwheel.main import main
sys.argv[0] = "auditwheel"
sys.exit(main())
"""

# The old names of manylinux policies, by the glibc each stands for.
LEGACY = {
    "manylinux1": (2, 5),
    "manylinux2010": (2, 12),
    "manylinux2014": (2, 17),
}


def tags(wheel: str) -> frozenset[Tag]:
    return parse_wheel_filename(os.path.basename(wheel))[3]


def is_abi3(wheel: str) -> bool:
    return any(tag.abi == "abi3" for tag in tags(wheel))


def glibc_of(tag_platform: str, arch: str) -> tuple[int, int] | None:
    """The glibc a manylinux platform tag for arch stands for, or None
    for any other tag."""
    for name, version in LEGACY.items():
        if tag_platform == f"{name}_{arch}":
            return version
    m = re.fullmatch(rf"manylinux_(\d+)_(\d+)_{re.escape(arch)}", tag_platform)
    return (int(m[1]), int(m[2])) if m else None


def musllinux_of(tag_platform: str, arch: str) -> tuple[int, int] | None:
    """The musl a musllinux platform tag for arch stands for, or None."""
    m = re.fullmatch(rf"musllinux_(\d+)_(\d+)_{re.escape(arch)}", tag_platform)
    return (int(m[1]), int(m[2])) if m else None


def check_tags(wheel: str, arch: table.Arch, libc: str = "glibc") -> None:
    """Every platform tag one of the C library's policies for arch: for
    glibc a manylinux one needing no glibc newer than the architecture's
    lowest policy, for musl musllinux_1_2 or older."""
    name = os.path.basename(wheel)
    for tag in tags(wheel):
        if libc == "musl":
            version, lowest, what = (
                musllinux_of(tag.platform, arch.wheel),
                MUSL,
                "musl",
            )
        else:
            version, lowest, what = (
                glibc_of(tag.platform, arch.wheel),
                arch.manylinux,
                "glibc",
            )
        if version is None:
            raise jobs.Failed(
                f"{name}: {tag.platform} is not a {what} tag for {arch.wheel}"
            )
        if version > lowest:
            raise jobs.Failed(
                f"{name}: {tag.platform} needs {what} newer than "
                f"{lowest[0]}.{lowest[1]}"
            )


def needed(wheel: str, work: str) -> dict[str, list[str]]:
    """The shared libraries each module file in the wheel needs, as readelf
    shows them."""
    out = {}
    with zipfile.ZipFile(wheel) as z:
        for member in z.namelist():
            if not member.endswith(".so"):
                continue
            path = z.extract(member, work)
            text = jobs.ask(["readelf", "-d", path]).stdout
            out[member] = re.findall(r"\(NEEDED\).*\[(.+)\]", text)
    return out


def grafted(wheel: str) -> list[str]:
    """Shared libraries copied into the wheel to satisfy a policy."""
    with zipfile.ZipFile(wheel) as z:
        return [
            n
            for n in z.namelist()
            if ".libs/" in n or re.search(r"\.so\.\d", n)
        ]


def keep(wheel: str, interp: Interpreter, out: str, log: jobs.Log) -> str:
    """Check the raw wheel built for interp, repair its platform tag and
    move it to directory out; the kept wheel's path."""
    arch = interp.platform.arch
    musl = interp.musl
    # auditwheel finds the C library the way the interpreter's own loader
    # would, so a musl wheel is checked by auditwheel running on musl (this
    # machine's auditwheel would not find musl's libc.so, and repairing
    # with it pointed at musl's library would copy the C library in).
    auditwheel = [sys.executable, "-m", "auditwheel"]
    where: list[str] = []
    libc_dir = interp.libc_dir
    if musl:
        if libc_dir is None:
            raise jobs.Failed(f"{interp.label} says nothing of its musl")
        venv = interp.pinned("audit", log)
        libc = os.path.join(libc_dir, interp.libc_name)
        auditwheel = [f"{venv}/bin/python", "-c", MUSL_AUDITWHEEL, libc]
        # Where musl's C library is, under the name the module needs it by.
        where = ["--ldpaths", libc_dir]
    show = log.run([*auditwheel, "show", *where, wheel], capture=True).stdout
    log.write(show)
    if "requires no external shared libraries" not in show:
        raise jobs.Failed(
            f"{os.path.basename(wheel)} needs a shared library besides libc"
        )
    # auditwheel offers the named manylinux policies for this machine's
    # architecture only; for another it picks the oldest the wheel meets.
    plat = "auto"
    if musl:
        plat = f"musllinux_{MUSL[0]}_{MUSL[1]}_{arch.wheel}"
    elif arch.wheel == platform.machine():
        plat = (
            f"manylinux_{arch.manylinux[0]}_{arch.manylinux[1]}_{arch.wheel}"
        )
    repaired_dir = tempfile.mkdtemp(prefix="fsclobber-repaired-")
    try:
        # auditwheel writes the archive again: its timestamps too must be
        # the commit's, for the same bytes on every build.
        epoch = {"SOURCE_DATE_EPOCH": build.source_date_epoch()}
        log.run(
            [
                *auditwheel,
                "repair",
                *where,
                "--plat",
                plat,
                "-w",
                repaired_dir,
                wheel,
            ],
            env=dict(os.environ, **epoch),
        )
        (name,) = os.listdir(repaired_dir)
        repaired = os.path.join(repaired_dir, name)
        libraries = grafted(repaired)
        if libraries:
            raise jobs.Failed(f"auditwheel grafted {libraries} into {name}")
        check_tags(repaired, arch, interp.platform.libc)
        # The module needs the C library, and nothing else.
        libc = interp.libc_name
        for member, libs in needed(repaired, repaired_dir).items():
            if libs != [libc]:
                raise jobs.Failed(
                    f"{name}: {member} needs {libs}, not [{libc}]"
                )
        log.say(f"{name}: the module needs {libc} alone")
        if is_abi3(repaired):
            log.run(
                [
                    sys.executable,
                    "-m",
                    "abi3audit",
                    "--strict",
                    "--verbose",
                    repaired,
                ]
            )
        kept = os.path.join(out, name)
        files.copy_atomic(repaired, kept)
        return kept
    finally:
        shutil.rmtree(repaired_dir, ignore_errors=True)
