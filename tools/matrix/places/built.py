"""Interpreters built from source on this machine, for the kinds of Python
no Debian suite packages: a free-threaded CPython, and CPython on musl.

Each is built from a tarball of the table's [source] rows, fetched from
the Debian mirror's pool and checked against its SHA-256, and installed
in the cache, $FSCLOBBER_CACHE/interpreters/NAME.  Like a chroot, it is
made under a lock of its own, counts as made once its stamp (which names
the tarball and the options) is in place, and is made again when the stamp
names anything else.  It is made only where it can be: cannot() says why
not.

The musl build uses Debian's musl-gcc (musl-tools) with zlib built
statically beside it, the kernel's headers (which musl-gcc leaves out)
added as a system include directory, and a compiler wrapper that answers
configure's --print-multiarch question the way a native musl compiler
does.  It has no ssl, so its pip cannot reach an index: this machine's pip
installs into its environments, picking musllinux wheels, as for a chroot.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tarfile
import tempfile

from ..files import cache_dir
from .. import debian, files, jobs, sources, table
from .host import Host

# Answers --print-multiarch as a native musl compiler would (with nothing),
# and is musl-gcc for everything else.
MUSL_CC = """#!/bin/sh
[ "$1" = --print-multiarch ] && exit 0
exec musl-gcc "$@"
"""

# C++ through musl-gcc: compiled as C++, linked as C (the module uses
# nothing of the C++ library), against the C library under its standard
# name (see musllinux_libc below).
MUSL_CXX = """#!/bin/sh
for arg; do
    [ "$arg" = -c ] && exec musl-gcc -x c++ "$@"
done
exec musl-gcc -L{libc_dir} "$@"
"""

# Debian's musl has no soname, so what links against it needs "libc.so",
# where every other musl system, and so every musllinux wheel, names its C
# library libc.musl-ARCH.so.1; musl's loader takes either as itself.  Linked
# through this directory, the module needs the standard name: -lc finds the
# linker script here first, which names the library by it.
LINKER_SCRIPT = "INPUT(-l:{soname})\n"


KERNEL_HEADERS = ("linux", "asm-generic")

# Changing how an interpreter or its toolchain is made makes it again.
LAYOUT = 2


class Built(Host):
    """An interpreter built from source, run on this machine."""

    def __init__(self, platform: table.Platform, t: table.Table) -> None:
        super().__init__(platform)
        self.table = t
        self.source = t.sources[platform.source]
        self.prefix = os.path.join(cache_dir(), "interpreters", self.name)
        self.musl = platform.libc == "musl"

    made_by_job = True
    # An interpreter takes minutes to build, and what waits for it is
    # quick: it starts with the work under emulation.
    make_first = True

    @property
    def uses_host_pip(self) -> bool:
        """Its pip cannot reach an index where it has no ssl (musl)."""
        return self.musl

    def environments(self) -> str:
        return self.prefix + "-environments"

    def root(self) -> str:
        return self.prefix

    def answers(self, token: str) -> str:
        return os.path.join(self.prefix, f"fsclobber-describe-{token}")

    def pip_platforms(self) -> list[str]:
        arch = self.arch.wheel
        return [f"musllinux_1_{m}_{arch}" for m in (2, 1)]

    def command(self, token: str) -> str:
        version = token.removesuffix("t")
        suffix = "t" if table.is_free_threaded(token) else ""
        return os.path.join(self.prefix, "bin", f"python{version}{suffix}")

    @property
    def stamp(self) -> str:
        return self.prefix + ".ready"

    def stamp_text(self) -> str:
        zlib = self.table.sources["zlib"] if self.musl else None
        return (
            f"source={self.source.path} sha256={self.source.sha256}\n"
            f"configure={' '.join(self.platform.configure)} "
            f"libc={self.libc}\n"
            + (f"zlib={zlib.path} sha256={zlib.sha256}\n" if zlib else "")
            + f"layout={LAYOUT}\n"
        )

    def cannot(self, log: jobs.Log) -> str | None:
        if self.emulated:
            return (
                f"an interpreter for {self.arch.name} cannot be built on "
                f"this {self.arch.host} machine yet (only for its own "
                "architecture)"
            )
        # Asked for even when the interpreter is built: one built against
        # musl runs only with musl's loader, which these packages bring.
        missing = [
            p for p in self.platform.packages if not package_installed(p)
        ]
        if missing:
            try:
                debian.install(missing, log)
            except debian.Unavailable as exc:
                return f"{' '.join(missing)} cannot be installed: {exc}"
        if self.ready():
            return None
        if self.musl and shutil.which("musl-gcc") is None:
            return "no musl-gcc"
        free = shutil.disk_usage(existing(self.prefix)).free // 2**20
        if free < 1024:
            return f"only {free} MB free; building {self.name} needs 1 GB"
        return None

    def made(self) -> bool:
        return self.ready()

    def ready(self) -> bool:
        return files.read(self.stamp) == self.stamp_text() and all(
            os.access(self.command(t), os.X_OK)
            for t in self.platform.interpreters
        )

    def make(self, log: jobs.Log) -> None:
        why = self.cannot(log)
        if why:
            raise jobs.Failed(f"cannot build {self.name} here: {why}")
        os.makedirs(os.path.dirname(self.prefix), exist_ok=True)
        with files.locked(self.prefix + ".lock"):
            if self.ready():
                return
            if os.path.exists(self.stamp):
                os.unlink(self.stamp)
            files.remove_tree(self.prefix)
            files.remove_tree(self.environments())
            with tempfile.TemporaryDirectory(
                prefix="fsclobber-cpython-"
            ) as work:
                self._build(work, log)
            files.write_atomic(self.stamp, self.stamp_text())

    def _build(self, work: str, log: jobs.Log) -> None:
        tarball = sources.fetch(self.source, log)
        with tarfile.open(tarball) as tar:
            tar.extractall(work, filter="tar")
        (src,) = [
            os.path.join(work, n)
            for n in os.listdir(work)
            if os.path.isdir(os.path.join(work, n))
        ]
        env = dict(os.environ)
        configure = [
            "./configure",
            f"--prefix={self.prefix}",
            "--with-ensurepip=install",
            *self.platform.configure,
        ]
        if self.musl:
            env.update(self._musl_toolchain(work, log))
        cpus = str(jobs.cpus())
        log.run(configure, cwd=src, env=env)
        log.run(["make", f"-j{cpus}"], cwd=src, env=env)
        log.run(["make", "install"], cwd=src, env=env)
        if self.musl:
            soname = self.libc_name()
            link = os.path.join(self._musl_dir(), soname)
            token = self.platform.interpreters[0]
            os.symlink(self.musl_library(token), link)
            files.write_atomic(
                os.path.join(self._musl_dir(), "libc.so"),
                LINKER_SCRIPT.replace("{soname}", soname),
            )

    def _musl_toolchain(self, work: str, log: jobs.Log) -> dict[str, str]:
        """zlib built with musl-gcc, the kernel's headers, the compiler
        wrappers; the variables configure needs for them."""
        tools = os.path.join(self.prefix, "toolchain")
        os.makedirs(self._musl_dir(), exist_ok=True)
        cxx = MUSL_CXX.replace("{libc_dir}", self._musl_dir())
        for name, text in (("musl-cc", MUSL_CC), ("musl-c++", cxx)):
            files.write_atomic(os.path.join(tools, name), text, mode=0o755)
        headers = os.path.join(tools, "kernel-headers")
        os.makedirs(headers, exist_ok=True)
        multiarch = subprocess.run(
            ["gcc", "-print-multiarch"], capture_output=True, text=True
        ).stdout.strip()
        links = {name: f"/usr/include/{name}" for name in KERNEL_HEADERS}
        links["asm"] = f"/usr/include/{multiarch}/asm"
        for name, target in links.items():
            link = os.path.join(headers, name)
            if not os.path.lexists(link):
                os.symlink(target, link)
        zlib_tar = sources.fetch(self.table.sources["zlib"], log)
        zwork = os.path.join(work, "zlib")
        os.makedirs(zwork)
        with tarfile.open(zlib_tar) as tar:
            tar.extractall(zwork, filter="tar")
        (zsrc,) = [os.path.join(zwork, n) for n in os.listdir(zwork)]
        zprefix = os.path.join(tools, "zlib")
        # Position-independent: it is linked into the zlib module.
        zenv = dict(os.environ, CC="musl-gcc", CFLAGS="-O2 -fPIC")
        log.run(
            ["./configure", "--static", f"--prefix={zprefix}"],
            cwd=zsrc,
            env=zenv,
        )
        log.run(["make", f"-j{jobs.cpus()}"], cwd=zsrc, env=zenv)
        log.run(["make", "install"], cwd=zsrc, env=zenv)
        return {
            "CC": os.path.join(tools, "musl-cc"),
            "CPPFLAGS": f"-isystem {headers} -I{zprefix}/include",
            "LDFLAGS": f"-L{zprefix}/lib",
            "PKG_CONFIG_LIBDIR": f"{zprefix}/lib/pkgconfig",
        }

    def libc_dir(self) -> str | None:
        """The directory that holds musl's C library under its standard
        name (and the linker script that links against it by that name)."""
        if not self.musl:
            return None
        return self._musl_dir()

    def _musl_dir(self) -> str:
        return os.path.join(self.prefix, "toolchain", "musllinux")

    def musl_library(self, token: str) -> str:
        """musl's C library: the loader the interpreter names (musl's loader
        is its libc.so)."""
        text = subprocess.run(
            ["readelf", "-l", self.command(token)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        loader = text.split("program interpreter: ", 1)[1].split("]", 1)[0]
        return os.path.realpath(loader)

    def build_env(self) -> dict[str, str]:
        """What a build of the module with this interpreter needs."""
        if not self.musl:
            return {}
        tools = os.path.join(self.prefix, "toolchain")
        return {
            "CC": os.path.join(tools, "musl-cc"),
            "CXX": os.path.join(tools, "musl-c++"),
        }


def existing(path: str) -> str:
    while not os.path.isdir(path):
        path = os.path.dirname(path)
    return path


def package_installed(name: str) -> bool:
    result = subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", name],
        capture_output=True,
        text=True,
    )
    return result.returncode == 0 and "install ok installed" in result.stdout
