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

from . import build, jobs, table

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


def check_tags(wheel: str, arch: table.Arch) -> None:
    """Every platform tag a manylinux one for arch needing no glibc newer
    than the architecture's lowest policy."""
    name = os.path.basename(wheel)
    for tag in tags(wheel):
        glibc = glibc_of(tag.platform, arch.wheel)
        if glibc is None:
            raise jobs.Failed(
                f"{name}: {tag.platform} is not a manylinux tag for "
                f"{arch.wheel}"
            )
        if glibc > arch.manylinux:
            raise jobs.Failed(
                f"{name}: {tag.platform} needs glibc newer than "
                f"{arch.manylinux[0]}.{arch.manylinux[1]}"
            )


def grafted(wheel: str) -> list[str]:
    """Shared libraries copied into the wheel to satisfy a policy."""
    with zipfile.ZipFile(wheel) as z:
        return [
            n
            for n in z.namelist()
            if ".libs/" in n or re.search(r"\.so\.\d", n)
        ]


def keep(wheel: str, arch: table.Arch, out: str, log: jobs.Log) -> str:
    """Check the raw wheel built for arch, repair its platform tag and move
    it to directory out; the kept wheel's path."""
    show = log.run(
        [sys.executable, "-m", "auditwheel", "show", wheel], capture=True
    ).stdout
    log.write(show)
    if "requires no external shared libraries" not in show:
        raise jobs.Failed(
            f"{os.path.basename(wheel)} needs a shared library besides libc"
        )
    # auditwheel offers the named manylinux policies for this machine's
    # architecture only; for another it picks the oldest the wheel meets.
    plat = "auto"
    if arch.wheel == platform.machine():
        plat = (
            f"manylinux_{arch.manylinux[0]}_{arch.manylinux[1]}_{arch.wheel}"
        )
    repaired_dir = tempfile.mkdtemp(prefix="fsclobber-repaired-")
    try:
        # auditwheel writes the archive again: its timestamps too must be
        # the commit's, for the same bytes on every build.
        epoch = {"SOURCE_DATE_EPOCH": build.source_date_epoch()}
        log.run(
            env=dict(os.environ, **epoch),
            argv=[
                sys.executable,
                "-m",
                "auditwheel",
                "repair",
                "--plat",
                plat,
                "-w",
                repaired_dir,
                wheel,
            ],
        )
        (name,) = os.listdir(repaired_dir)
        repaired = os.path.join(repaired_dir, name)
        libraries = grafted(repaired)
        if libraries:
            raise jobs.Failed(f"auditwheel grafted {libraries} into {name}")
        check_tags(repaired, arch)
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
        shutil.move(repaired, kept)
        return kept
    finally:
        shutil.rmtree(repaired_dir, ignore_errors=True)
