"""Cross-compiling a wheel for a place this machine runs only under
emulation: on this machine, by its cross-compiler for the place's
architecture, with the place's own root as the sysroot (its C library,
its headers, its CPython's headers), and with this machine's CPython of
the same version running the build.

The build is the ordinary one (build.py), given a meson cross file and
the variables that make the build's Python describe the place's CPython
instead of itself: its sysconfig data (copied from the place), which
gives the module's file name and the wheel's ABI tag, and its platform,
which gives the wheel's platform tag.  auditwheel then repairs and checks
the wheel as for any other (audit.py), and it is tested under emulation.
"""

from __future__ import annotations

import glob
import os
import shutil

from . import debian, files, jobs, places

CROSS_FILE = """\
[binaries]
c = '{triplet}-gcc'
cpp = '{triplet}-g++'
ar = '{triplet}-ar'
strip = '{triplet}-strip'
pkg-config = 'pkg-config'

[properties]
sys_root = '{root}'
pkg_config_libdir = [
    '{root}/usr/lib/{triplet}/pkgconfig',
    '{root}/usr/share/pkgconfig',
    ]

[built-in options]
cpp_args = ['--sysroot={root}']
cpp_link_args = ['--sysroot={root}']

[host_machine]
system = 'linux'
cpu_family = '{cpu_family}'
cpu = '{cpu}'
endian = '{endian}'
"""


def setup(
    place: places.Place, minor: str, work: str, log: jobs.Log
) -> tuple[dict[str, str], tuple[str, ...]]:
    """The variables and meson options of a cross build for place with
    CPython minor ("3.11"), its files made in directory work; the
    cross-compiler installed if it is missing."""
    arch = place.arch
    root = place.sysroot()
    if root is None or arch.cross_compiler is None:
        raise jobs.Failed(f"{place.name} is not a place to cross-compile for")
    compiler = f"{arch.triplet}-g++"
    if shutil.which(compiler) is None:
        debian.install([arch.cross_compiler], log)
    data = glob.glob(
        os.path.join(
            root,
            "usr",
            "lib",
            f"python{minor}",
            f"_sysconfigdata_*{arch.triplet}.py",
        )
    )
    # Debian names it _sysconfigdata__linux_TRIPLET; an older copy without
    # "linux" sits beside it.
    named = [p for p in data if f"_linux_{arch.triplet}" in p] or data
    if not named:
        raise jobs.Failed(
            f"{place.name} has no sysconfig data for CPython {minor}"
        )
    module = os.path.basename(named[0]).removesuffix(".py")
    os.makedirs(work, exist_ok=True)
    shutil.copy(named[0], os.path.join(work, module + ".py"))
    cross_file = os.path.join(work, "cross.ini")
    files.write_atomic(
        cross_file,
        CROSS_FILE.format(
            triplet=arch.triplet,
            root=root,
            cpu_family=arch.cpu_family,
            cpu=arch.wheel,
            endian=arch.endian,
        ),
    )
    env = {
        "PKG_CONFIG_SYSROOT_DIR": root,
        "_PYTHON_HOST_PLATFORM": f"linux-{arch.wheel}",
        "_PYTHON_SYSCONFIGDATA_NAME": module,
        "PYTHONPATH": work,
    }
    return env, (f"--cross-file={cross_file}",)
