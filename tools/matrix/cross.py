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

from . import debian, files, jobs
from .interpreter import Interpreter


def setup(
    interp: Interpreter, work: str, log: jobs.Log
) -> tuple[dict[str, str], tuple[str, ...]]:
    """The variables and meson options of a cross build for interp (of a
    place this machine runs under emulation), its files made in directory
    work; the cross-compiler installed if it is missing."""
    arch = interp.platform.arch
    target = interp.cross_target()
    if target is None or arch.cross_compiler is None:
        raise jobs.Failed(f"{interp.label} is not one to cross-compile for")
    if shutil.which(f"{arch.compilers}-g++") is None:
        debian.install([arch.cross_compiler], log)
    data = glob.glob(os.path.join(target.sysconfig, "_sysconfigdata_*.py"))
    # Debian names it _sysconfigdata__linux_TRIPLET, and keeps an older
    # copy without "linux" beside it.
    named = [p for p in data if "_linux_" in p] or data
    if not named:
        raise jobs.Failed(
            f"{interp.label} has no sysconfig data in {target.sysconfig}"
        )
    module = os.path.basename(named[0]).removesuffix(".py")
    os.makedirs(work, exist_ok=True)
    shutil.copy(named[0], os.path.join(work, module + ".py"))
    lines = [
        "[binaries]",
        f"c = '{target.cc}'",
        f"cpp = '{target.cxx}'",
        f"ar = '{arch.compilers}-ar'",
        f"strip = '{arch.compilers}-strip'",
        "pkg-config = 'pkg-config'",
        "",
        "[properties]",
        f"pkg_config_libdir = {list(target.pkgconfig)!r}",
    ]
    env = {
        "_PYTHON_HOST_PLATFORM": f"linux-{arch.wheel}",
        "_PYTHON_SYSCONFIGDATA_NAME": module,
        "PYTHONPATH": work,
    }
    if target.sysroot:
        lines += [
            f"sys_root = '{target.sysroot}'",
            "",
            "[built-in options]",
            f"cpp_args = ['--sysroot={target.sysroot}']",
            f"cpp_link_args = ['--sysroot={target.sysroot}']",
        ]
        env["PKG_CONFIG_SYSROOT_DIR"] = target.sysroot
    lines += [
        "",
        "[host_machine]",
        "system = 'linux'",
        f"cpu_family = '{arch.cpu_family}'",
        f"cpu = '{arch.wheel}'",
        f"endian = '{arch.endian}'",
    ]
    cross_file = os.path.join(work, "cross.ini")
    files.write_atomic(cross_file, "\n".join(lines) + "\n")
    return env, (f"--cross-file={cross_file}",)
