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

import glob
import os
import shutil
import tarfile
import tempfile

from ..files import cache_dir
from .. import debian, derive, files, jobs, table
from .base import (
    CrossTarget,
    OnThisMachine,
    Traits,
    dpkg_version,
    glibc_minor,
    manylinux_platforms,
    os_release,
)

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


# The same for another architecture: this machine's cross-compiler for it,
# with musl's specs for it (Debian's musl-dev of that architecture).  On
# 64-bit Arm, without out-of-line atomics: GCC's helpers for them (in its
# libgcc, built for glibc) call a function of glibc's own.
CROSS_MUSL_CC = """#!/bin/sh
[ "$1" = --print-multiarch ] && exit 0
exec {gcc} {flags} "$@" -specs {specs}
"""

CROSS_MUSL_CXX = """#!/bin/sh
for arg; do
    [ "$arg" = -c ] && exec {gcc} {flags} -x c++ "$@" -specs {specs}
done
exec {gcc} {flags} -L{libc_dir} "$@" -specs {specs}
"""

# What configure cannot find out by running a program for another
# architecture; the answers for Linux.
CROSS_CONFIG_SITE = """\
ac_cv_file__dev_ptmx=yes
ac_cv_file__dev_ptc=no
ac_cv_buggy_getaddrinfo=no
"""

# Modules of the standard library that neither the suite, pip, meson nor
# pytest load: left out of every build, about a tenth of its compiling.
# (_testcapi stays, for its failing allocator; _ctypes, for pip.)
UNUSED_MODULES = (
    "_codecs_cn",
    "_codecs_hk",
    "_codecs_iso2022",
    "_codecs_jp",
    "_codecs_kr",
    "_codecs_tw",
    "_ctypes_test",
    "_curses",
    "_curses_panel",
    "_dbm",
    "_decimal",
    "_gdbm",
    "_multibytecodec",
    "_sqlite3",
    "_testbuffer",
    "_testclinic",
    "_testclinic_limited",
    "_testexternalinspection",
    "_testimportmultiple",
    "_testlimitedcapi",
    "_testmultiphase",
    "_testsinglephase",
    "_tkinter",
    "_xxtestfuzz",
    "readline",
    "xxlimited",
    "xxlimited_35",
    "xxsubtype",
)
CONFIG_SITE = "".join(f"py_cv_module_{m}=n/a\n" for m in UNUSED_MODULES)

KERNEL_HEADERS = ("linux", "asm-generic")

# Changing how an interpreter or its toolchain is made makes it again.
LAYOUT = 4


class Built(OnThisMachine):
    """An interpreter built from source, run on this machine."""

    def __init__(self, platform: table.Platform, t: table.Table) -> None:
        super().__init__(platform)
        self.table = t
        self.source = t.sources[platform.source]
        self.prefix = os.path.join(cache_dir(), "interpreters", self.name)
        self.musl = platform.libc == "musl"
        # For another architecture it is cross-compiled here, with an
        # interpreter of the same source built for this machine running
        # the build's Python code, and it runs under emulation.
        native = derive.build_python_of(t.platforms, platform)
        self.builder = Built(native, t) if native else None
        tools = os.path.join(self.prefix, "toolchain")
        build_env: dict[str, str] = {}
        test_env: dict[str, str] = {}
        compilers = self.arch.compilers
        if self.musl:
            build_env = {
                "CC": os.path.join(tools, "musl-cc"),
                "CXX": os.path.join(tools, "musl-c++"),
            }
        elif self.arch.foreign and not self.emulated:
            # Run here (i386 on x86_64), so the module is built here too,
            # by the compilers for its architecture.
            build_env = {"CC": f"{compilers}-gcc", "CXX": f"{compilers}-g++"}
        if self.arch.foreign and self.musl:
            test_env = {"CC": os.path.join(tools, "musl-cc")}
        elif self.arch.foreign:
            test_env = {"CC": f"{compilers}-gcc", "LOCPATH": self._locales()}
        self.traits = Traits(
            speed=jobs.SPEED["emulated" if self.emulated else "here"],
            runs_here=True,
            # Its pip cannot reach an index where it has no ssl (musl), and
            # under emulation it would be ten times as slow as this
            # machine's; a cross-compiled one has none of its own.
            host_pip=self.musl or self.arch.foreign,
            made_by_job=True,
            # An interpreter takes minutes to build, and what waits for it
            # is quick: it starts with the work under emulation.
            make_first=True,
            made_after=(self.builder.name,) if self.builder else (),
            build_env=build_env,
            test_env=test_env,
            # The directory that holds musl's C library under its standard
            # name (and the linker script that links against it by that
            # name).
            libc_dir=os.path.join(tools, "musllinux") if self.musl else None,
        )
        # What prepare() could not install, and why.
        self.unavailable: str | None = None

    @property
    def triplet(self) -> str:
        """Its GNU triplet: the architecture's, with musl for glibc."""
        if self.musl:
            return self.arch.triplet.replace("-gnu", "-musl")
        return self.arch.triplet

    def environments(self) -> str:
        return self.prefix + "-environments"

    def root(self) -> str:
        return self.prefix

    def answers(self, token: str) -> str:
        return os.path.join(self.prefix, f"fsclobber-describe-{token}")

    def provenance(self, token: str, log: jobs.Log) -> dict[str, str]:
        del token, log
        tarball = os.path.basename(self.source.path)
        on = f"{self.name}: built here from {tarball}, on {os_release()}"
        if self.emulated:
            on += f", for {self.arch.name}, run under emulation"
        elif self.arch.foreign:
            on += f", for {self.arch.name}"
        return {
            "built-on": on,
            "c-library": self._c_library(),
            "headers": f"the interpreter's own, from {tarball}",
        }

    def _c_library(self) -> str:
        """Its C library, and the Debian package that gave it: this
        machine's of its architecture, the cross-compiler's own glibc for
        another, or a musl built here from its source."""
        if self.platform.libc_source:
            source = self.table.sources[self.platform.libc_source]
            tarball = os.path.basename(source.path)
            # Debian's name for it: musl_1.2.3.orig.tar.gz.
            version = tarball.split("_")[1].split(".orig")[0]
            return f"musl {version} (built here from {tarball})"
        if not self.arch.foreign:
            package = "musl-dev" if self.musl else "libc6-dev"
            version = dpkg_version(package, self.arch.name)
            if self.musl:
                return f"musl {version.split('-')[0]} ({package} {version})"
            return f"glibc 2.{glibc_minor()} ({package} {version})"
        if self.musl:
            package = f"musl-dev:{self.arch.name}"
            version = dpkg_version("musl-dev", self.arch.name)
            return f"musl {version.split('-')[0]} ({package} {version})"
        package = f"libc6-dev-{self.arch.name}-cross"
        version = dpkg_version(package, "all")
        return f"glibc {version.split('-')[0]} ({package} {version})"

    def pip_platforms(self) -> list[str]:
        arch = self.arch.wheel
        if self.musl:
            return [f"musllinux_1_{m}_{arch}" for m in (2, 1)]
        # Run against this machine's own glibc, of that architecture.
        return manylinux_platforms(arch, glibc_minor())

    def command(self, token: str) -> str:
        version = token.removesuffix("t")
        suffix = "t" if table.is_free_threaded(token) else ""
        return os.path.join(self.prefix, "bin", f"python{version}{suffix}")

    @property
    def stamp(self) -> str:
        return self.prefix + ".ready"

    def stamp_text(self) -> str:
        zlib = self.table.sources["zlib"] if self.musl else None
        libc = self.table.sources.get(self.platform.libc_source)
        cross = (
            f"cross={self.arch.host}->{self.triplet} "
            f"builder={self.builder.name} "
            f"against={self.cross_root()}\n"
            if self.builder
            else ""
        )
        return (
            f"source={self.source.path} sha256={self.source.sha256}\n"
            f"configure={' '.join(self.platform.configure)} "
            f"libc={self.libc}\n"
            + (f"zlib={zlib.path} sha256={zlib.sha256}\n" if zlib else "")
            + cross
            + (
                f"libc-source={libc.path} sha256={libc.sha256}\n"
                if libc
                else ""
            )
            + f"layout={LAYOUT}\n"
        )

    def host_packages(self) -> list[str]:
        """Asked for even when the interpreter is built: one built against
        musl runs only with musl's loader, which these packages bring; and
        for another architecture, what its builder needs too."""
        needed = list(self.platform.packages) + super().host_packages()
        if self.builder is not None:
            needed += self.builder.host_packages()
        return list(dict.fromkeys(needed))

    def cannot(self) -> str | None:
        if self.arch.foreign and self.builder is None:
            return (
                f"building for {self.arch.name} needs an interpreter of "
                f"[source.{self.source.name}] built for this machine (a row "
                "of the table) to run the build"
            )
        if self.builder is not None:
            why = self.builder.cannot()
            if why:
                return why
        why = (
            debian.lacking(self.host_packages(), self.unavailable)
            or super().cannot()
        )
        if why or self.ready():
            return why
        if (
            self.musl
            and not self.arch.foreign
            and shutil.which("musl-gcc") is None
        ):
            return "no musl-gcc"
        free = shutil.disk_usage(existing(self.prefix)).free // 2**20
        if free < 1024:
            return f"only {free} MB free; building {self.name} needs 1 GB"
        return None

    def prepare(self, log: jobs.Log) -> None:
        self.unavailable = debian.provide(self.host_packages(), log)
        super().prepare(log)

    def made(self) -> bool:
        return self.ready()

    def ready(self) -> bool:
        return files.read(self.stamp) == self.stamp_text() and all(
            os.access(self.command(t), os.X_OK)
            for t in self.platform.interpreters
        )

    def make(self, log: jobs.Log) -> None:
        self.prepare(log)
        why = self.cannot()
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
        src = unpacked(self.source, work, log)
        env = dict(os.environ)
        site = os.path.join(work, "config.site")
        env["CONFIG_SITE"] = site
        # pip is installed into the prefix only where it is used: not
        # where this machine's pip serves (traits.host_pip).
        pip = "no" if self.traits.host_pip else "install"
        configure = [
            "./configure",
            f"--prefix={self.prefix}",
            f"--with-ensurepip={pip}",
            *self.platform.configure,
        ]
        if self.builder is not None:
            # Cross-compiled: configure is told the two machines, and the
            # interpreter that runs the build; pip is this machine's.
            files.write_atomic(site, CONFIG_SITE + CROSS_CONFIG_SITE)
            host = jobs.ask(["gcc", "-dumpmachine"]).stdout.strip()
            builder = self.builder.command(
                self.builder.platform.interpreters[0]
            )
            configure += [
                f"--build={host}",
                f"--host={self.triplet}",
                f"--with-build-python={builder}",
            ]
            if not self.musl:
                env["CC"] = f"{self.arch.compilers}-gcc"
                env["PKG_CONFIG_LIBDIR"] = (
                    f"/usr/lib/{self.arch.triplet}/pkgconfig"
                )
                env["LDFLAGS"] = self._cross_glibc_links()
        else:
            files.write_atomic(site, CONFIG_SITE)
        if self.musl:
            env.update(self._musl_toolchain(work, log))
        cpus = str(jobs.cpus())
        log.run(configure, cwd=src, env=env)
        log.run(["make", f"-j{cpus}"], cwd=src, env=env)
        log.run(["make", "install"], cwd=src, env=env)
        if self.arch.foreign and not self.musl:
            # The Latin-1 locale the encoding tests use, of its own: its C
            # library reads locales in its architecture's byte order, and
            # this machine's are in this machine's.
            os.makedirs(self._locales(), exist_ok=True)
            log.run(
                debian.latin1_localedef(
                    f"--{self.arch.endian}-endian",
                    into=self._locales(),
                )
            )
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
        if self.builder is None:
            cc = MUSL_CC
            cxx = MUSL_CXX.replace("{libc_dir}", self._musl_dir())
            multiarch = jobs.ask(["gcc", "-print-multiarch"]).stdout.strip()
            links = {name: f"/usr/include/{name}" for name in KERNEL_HEADERS}
            links["asm"] = f"/usr/include/{multiarch}/asm"
        else:
            values = {
                "gcc": f"{self.arch.compilers}-gcc",
                "flags": "-mno-outline-atomics"
                if self.arch.cpu_family == "aarch64"
                else "",
                "specs": self._musl_specs(work, log),
                "libc_dir": self._musl_dir(),
            }
            cc, cxx = CROSS_MUSL_CC, CROSS_MUSL_CXX
            for key, value in values.items():
                cc = cc.replace("{" + key + "}", value)
                cxx = cxx.replace("{" + key + "}", value)
            # The kernel's headers are the cross-compiler's own, which it
            # brings for every architecture (Debian's linux-libc-dev of
            # another architecture must be of this machine's version, and
            # is not at times).
            include = os.path.join(self.cross_root(), "include")
            links = {
                name: os.path.join(include, name)
                for name in (*KERNEL_HEADERS, "asm")
            }
        for name, text in (("musl-cc", cc), ("musl-c++", cxx)):
            files.write_atomic(os.path.join(tools, name), text, mode=0o755)
        headers = os.path.join(tools, "kernel-headers")
        os.makedirs(headers, exist_ok=True)
        for name, target in links.items():
            link = os.path.join(headers, name)
            if not os.path.lexists(link):
                os.symlink(target, link)
        zsrc = unpacked(
            self.table.sources["zlib"], os.path.join(work, "zlib"), log
        )
        zprefix = os.path.join(tools, "zlib")
        # Position-independent: it is linked into the zlib module.
        zcc = "musl-gcc" if self.builder is None else f"{tools}/musl-cc"
        zenv = dict(os.environ, CC=zcc, CFLAGS="-O2 -fPIC")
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

    def _locales(self) -> str:
        return os.path.join(self.prefix, "locale")

    def cross_root(self) -> str:
        """The cross-compiler's own root for the architecture: its C
        library, and the kernel's headers."""
        return f"/usr/{self.arch.compilers}"

    def _cross_glibc_links(self) -> str:
        """The linker's options that make a cross-compiled interpreter load
        the C library it was linked against, the cross-compiler's own,
        wherever it runs.  Otherwise its loader is the architecture's
        Debian package, which must be of exactly this machine's glibc
        version (multiarch), and for some architectures is not at times
        (a security update built for this machine before them)."""
        lib = os.path.join(self.cross_root(), "lib")
        loaders = glob.glob(os.path.join(lib, "ld*.so.*"))
        if len(loaders) != 1:
            raise jobs.Failed(
                f"{lib} should hold one loader of the C library, not "
                f"{loaders or 'none'}"
            )
        # A run path the old way (DT_RPATH, not DT_RUNPATH), which glibc
        # also searches for what the C library itself loads later: the
        # unwinder (libgcc_s.so.1) that a thread's exit needs.
        return (
            f"-Wl,--dynamic-linker={loaders[0]} -Wl,-rpath,{lib} "
            "-Wl,--disable-new-dtags"
        )

    def _musl_specs(self, work: str, log: jobs.Log) -> str:
        """musl's specs for the cross-compiler: those its musl-dev of that
        architecture installed, or, where the table has musl built from
        its source instead, those of the musl built here (which name
        where it is, its loader too)."""
        if not self.platform.libc_source:
            return f"/usr/lib/{self.triplet}/musl-gcc.specs"
        msrc = unpacked(
            self.table.sources[self.platform.libc_source],
            os.path.join(work, "musl"),
            log,
        )
        mprefix = os.path.join(self.prefix, "toolchain", "musl")
        log.run(
            [
                "./configure",
                f"--target={self.arch.triplet}",
                f"CROSS_COMPILE={self.arch.compilers}-",
                f"CC={self.arch.compilers}-gcc",
                f"--prefix={mprefix}",
                f"--syslibdir={mprefix}/lib",
            ],
            cwd=msrc,
        )
        log.run(["make", f"-j{jobs.cpus()}"], cwd=msrc)
        log.run(["make", "install"], cwd=msrc)
        # The cross-compiler's libatomic.so (which CPython links where the
        # architecture has no atomics of one or two bytes: riscv64) is
        # built against glibc; its static archive serves musl.  -latomic
        # finds this script first, in the directory musl's specs name.
        archive = jobs.ask(
            [f"{self.arch.compilers}-gcc", "-print-file-name=libatomic.a"]
        ).stdout.strip()
        files.write_atomic(
            os.path.join(mprefix, "lib", "libatomic.so"),
            f"INPUT({archive})\n",
        )
        return os.path.join(mprefix, "lib", "musl-gcc.specs")

    def _musl_dir(self) -> str:
        return os.path.join(self.prefix, "toolchain", "musllinux")

    def musl_library(self, token: str) -> str:
        """musl's C library: the loader the interpreter names (musl's loader
        is its libc.so)."""
        text = jobs.ask(["readelf", "-l", self.command(token)]).stdout
        loader = text.split("program interpreter: ", 1)[1].split("]", 1)[0]
        return os.path.realpath(loader)

    def cross_target(self, token: str) -> CrossTarget | None:
        if not self.emulated:
            return None
        tools = os.path.join(self.prefix, "toolchain")
        compilers = self.arch.compilers
        cc, cxx = f"{compilers}-gcc", f"{compilers}-g++"
        if self.musl:
            cc, cxx = f"{tools}/musl-cc", f"{tools}/musl-c++"
        return CrossTarget(
            cc=cc,
            cxx=cxx,
            sysroot=None,
            pkgconfig=(os.path.join(self.prefix, "lib", "pkgconfig"),),
            sysconfig=os.path.join(self.prefix, "lib", f"python{token}"),
        )


def unpacked(source: table.Source, into: str, log: jobs.Log) -> str:
    """The source tarball, fetched and unpacked into directory into (made
    if need be); the one directory it holds."""
    tarball = debian.fetch(source, log)
    os.makedirs(into, exist_ok=True)
    with tarfile.open(tarball) as tar:
        tar.extractall(into, filter="tar")
    (top,) = [
        os.path.join(into, n)
        for n in os.listdir(into)
        if os.path.isdir(os.path.join(into, n))
    ]
    return top


def existing(path: str) -> str:
    while not os.path.isdir(path):
        path = os.path.dirname(path)
    return path
