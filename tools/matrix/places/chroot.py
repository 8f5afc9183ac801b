"""Debian chroots: made with mmdebstrap, kept in the cache, and entered
only inside a mount namespace of their own.

Safety: nothing is ever mounted into a chroot from this machine's side.
A command runs in a new mount namespace, where a fresh proc, a new tmpfs
on /dev/shm and the directories asked for are mounted; they vanish with the
command, so removing a chroot can never reach this machine's files.  This
machine's /dev is never bound in: mmdebstrap makes the device nodes a
chroot needs.

Cache: $FSCLOBBER_CACHE/chroots (default /var/cache/fsclobber/chroots).  A
chroot counts as made only once its stamp is in place, written last; one
without a stamp, or whose stamp names other packages, is made again, under
a lock of its own, in a directory of the maker's own that is renamed into
place when it is whole.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import uuid

from collections.abc import Sequence
from typing import Unpack

from ..files import cache_dir
from .. import debian, files, jobs, table
from .base import (
    CrossTarget,
    How,
    Place,
    Traits,
    emulator_env,
    manylinux_platforms,
)

# Besides each interpreter with its headers and venv module: the essential
# tools a shell script and pip expect, a C++ compiler and binutils for the
# build and the tests (which also use mount and nm), and the locale sources
# (gzip unpacks them) for the Latin-1 locale the encoding tests use.
BASE_PACKAGES = (
    "base-files base-passwd bash coreutils dash diffutils findutils grep "
    "gzip sed tar util-linux mount libc-bin g++ binutils locales"
).split()

# Inside: each package's version, from its archive when the chroot is made.
PACKAGES = "/etc/fsclobber-packages"
# Writes it, as mmdebstrap's hook after the archives are unpacked.
RECORD_PACKAGES = (
    'for deb in "$1"/var/cache/apt/archives/*.deb; do '
    "dpkg-deb --show --showformat='${Package} ${Version}\\n' \"$deb\"; "
    f'done > "$1{PACKAGES}"'
)
# Changing how a chroot is made makes it again.
LAYOUT = 2

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

# The environment every command inside starts from, and nothing else.
BASE_ENV = {
    "PATH": PATH,
    "HOME": "/root",
    "LANG": "C.UTF-8",
    "SSL_CERT_FILE": CA_BUNDLE,
    "PIP_CERT": CA_BUNDLE,
    "PIP_DISABLE_PIP_VERSION_CHECK": "1",
    "PIP_NO_INPUT": "1",
    "PIP_ROOT_USER_ACTION": "ignore",
    "DEBIAN_FRONTEND": "noninteractive",
}

# Mounts what a command inside needs, in the new namespace, then enters.
ENTER = r"""
dir=$1 nbinds=$2
shift 2
mount -t proc proc "$dir/proc"
mount -t tmpfs -o mode=1777,size=256m tmpfs "$dir/dev/shm"
for ((i = 0; i < nbinds; i++)); do
    mkdir -p "$dir$1"
    mount --bind "$1" "$dir$1"
    shift
done
exec chroot "$dir" "$@"
"""


def bind_target(path: str) -> str:
    """The directory a --bind of path mounts inside a chroot: path itself,
    links resolved.  This machine's /dev, or anything under it, is refused:
    the chroot's commands would reach this machine's devices, its disks
    among them, and a removal of the chroot's tree while it is bound in
    would remove them."""
    real = os.path.realpath(path)
    if real == "/dev" or real.startswith("/dev/"):
        shown = path if real == path else f"{path} (that is, {real})"
        raise jobs.Failed(
            f"refusing to bind {shown} into a chroot: this machine's /dev "
            "is never bound in"
        )
    return real


def interpreter_packages(token: str) -> list[str]:
    if table.is_pypy(token):
        return ["pypy3", "pypy3-dev", "pypy3-venv"]
    if table.is_debug(token):
        # The debug build's own library and configuration, the headers it
        # shares with the release build, and its _testcapi.
        release = token.removesuffix("-dbg")
        return [
            f"python{token}",
            f"libpython{token}",
            f"python{release}-dev",
            f"python{release}-venv",
            f"libpython{release}-testsuite",
        ]
    return [f"python{token}", f"python{token}-dev", f"python{token}-venv"]


def command(token: str) -> str:
    """The command that starts interpreter token inside."""
    return "pypy3" if table.is_pypy(token) else f"python{token}"


class Chroot(Place):
    def __init__(self, platform: table.Platform) -> None:
        super().__init__(platform)
        self.cache = os.path.join(cache_dir(), "chroots")
        self.top = os.path.join(self.cache, self.name)
        self.traits = Traits(
            speed=jobs.SPEED["emulated" if self.emulated else "native chroot"],
            host_pip=True,
            made_by_job=True,
            # A third of making a chroot is its download.
            make_waits=True,
        )
        # What prepare() could not install, and why.
        self.unavailable: str | None = None

    def command(self, token: str) -> str:
        return command(token)

    def answers(self, token: str) -> str:
        return self.path(f"/etc/fsclobber-describe-{token}")

    def package_version(self, package: str) -> str:
        """The version of a package inside, as its archive said when the
        chroot was made (the packages are unpacked, not registered)."""
        for line in (files.read(self.path(PACKAGES)) or "").splitlines():
            name, _, version = line.partition(" ")
            if name == package:
                return version
        raise jobs.Failed(f"{self.name} has no package {package}")

    def provenance(self, token: str, log: jobs.Log) -> dict[str, str]:
        del log
        headers = (
            "pypy3-dev"
            if table.is_pypy(token)
            else f"python{token.removesuffix('-dbg')}-dev"
        )
        _, minor = self.glibc()
        libc = self.package_version("libc6-dev")
        return {
            "built-on": (
                f"chroot {self.name}: Debian {self.platform.suite}, "
                f"{self.arch.name}"
            ),
            "c-library": f"glibc 2.{minor} (libc6-dev {libc})",
            "headers": f"{headers} {self.package_version(headers)}",
        }

    def root(self) -> str:
        return self.top

    def cross_target(self, token: str) -> CrossTarget:
        triplet = self.arch.triplet
        return CrossTarget(
            cc=f"{triplet}-gcc",
            cxx=f"{triplet}-g++",
            sysroot=self.top,
            pkgconfig=(
                f"{self.top}/usr/lib/{triplet}/pkgconfig",
                f"{self.top}/usr/share/pkgconfig",
            ),
            sysconfig=f"{self.top}/usr/lib/python{token}",
        )

    # --- running ----------------------------------------------------------

    def path(self, inner: str) -> str:
        return self.top + inner

    def environments(self) -> str:
        return "/opt/fsclobber"

    def run(
        self, log: jobs.Log, argv: Sequence[str], **how: Unpack[How]
    ) -> subprocess.CompletedProcess[str]:
        return self.enter(self.top, log, argv, **how)

    def enter(
        self,
        root: str,
        log: jobs.Log,
        argv: Sequence[str],
        **how: Unpack[How],
    ) -> subprocess.CompletedProcess[str]:
        """A command run in the tree at root: the chroot, or one being
        made."""
        binds = [bind_target(b) for b in how.get("binds", ())]
        cpu = emulator_env(self.arch)
        # This machine's resolver, for pip; written only when it differs,
        # and then through a name of this writer's own, since commands of
        # other runs may be reading it.
        resolv = os.path.join(root, "etc", "resolv.conf")
        wanted = files.read("/etc/resolv.conf")
        # A link is never followed from this side: its target would be
        # this machine's path.
        link = os.path.islink(resolv)
        if wanted is not None and (link or files.read(resolv) != wanted):
            try:
                if link:
                    os.unlink(resolv)
                files.write_atomic(resolv, wanted)
            except OSError:
                pass
        inside = dict(BASE_ENV, **cpu, **(how.get("env") or {}))
        start = ["/usr/bin/env", "-i"]
        if how.get("cwd"):
            start.append(f"--chdir={how.get('cwd')}")
        start += [f"{k}={v}" for k, v in inside.items()]
        full = [
            "unshare",
            "--mount",
            "--propagation",
            "private",
            "--",
            "bash",
            "-euc",
            ENTER,
            "_",
            root,
            str(len(binds)),
            *binds,
            *start,
            *argv,
        ]
        return log.run(
            full,
            env=dict(os.environ, **cpu),
            check=how.get("check", True),
            capture=how.get("capture", False),
            quiet=how.get("quiet", False),
        )

    # --- making -----------------------------------------------------------

    def packages(self) -> list[str]:
        packages = list(BASE_PACKAGES)
        for token in self.platform.interpreters:
            packages += interpreter_packages(token)
        return packages + list(self.platform.packages)

    def stamp_text(self) -> str:
        return (
            f"suite={self.platform.suite} arch={self.arch.name} "
            f"mirror={debian.mirror()}\npackages={' '.join(self.packages())}\n"
            f"layout={LAYOUT}\n"
        )

    @property
    def stamp(self) -> str:
        return self.top + ".ready"

    def made(self) -> bool:
        return os.path.isfile(self.stamp) and os.path.isdir(self.top)

    def ready(self, log: jobs.Log) -> bool:
        """Whether it is made, of the packages asked for, with every
        interpreter there (checked by its file: running each one under
        emulation costs a second or more)."""
        del log
        if not self.made() or files.read(self.stamp) != self.stamp_text():
            return False
        return all(
            os.access(self.path(f"/usr/bin/{command(t)}"), os.X_OK)
            for t in self.platform.interpreters
        )

    def host_packages(self) -> list[str]:
        return ["mmdebstrap", *super().host_packages()]

    def cannot(self) -> str | None:
        """Why this chroot cannot be made or run here, or None."""
        if os.geteuid() != 0:
            return "chroots need root"
        if shutil.which("unshare") is None:
            return "no unshare command"
        probe = jobs.ask(["unshare", "--mount", "true"], check=False)
        if probe.returncode != 0:
            return "mount namespaces are not available here"
        # A chroot takes 350 to 900 MB once made, and needs more while it
        # is made; where the disk cannot hold one, say so before a
        # half-made one fills it.
        if not os.path.isfile(self.stamp):
            directory = self.cache
            while not os.path.isdir(directory):
                directory = os.path.dirname(directory)
            free = shutil.disk_usage(directory).free // (1024 * 1024)
            if free < 1536:
                return (
                    f"only {free} MB free under {directory}; making "
                    f"{self.name} needs 1.5 GB"
                )
        return (
            debian.lacking(self.host_packages(), self.unavailable)
            or super().cannot()
        )

    def prepare(self, log: jobs.Log) -> None:
        self.unavailable = debian.provide(self.host_packages(), log)
        super().prepare(log)

    def make(self, log: jobs.Log) -> None:
        """Make the chroot, or keep the one in the cache if it is whole."""
        self.prepare(log)
        why = self.cannot()
        if why:
            raise jobs.Failed(f"cannot make {self.name} here: {why}")
        os.makedirs(self.cache, exist_ok=True)
        with files.locked(self.top + ".lock"):
            if self.ready(log):
                return
            self._make(log)

    def _make(self, log: jobs.Log) -> None:
        log.say(
            f"making the {self.platform.suite} {self.arch.name} chroot "
            f"{self.name} (cache: {self.cache})"
        )
        # Leftovers of a maker that stopped half-way (under this lock, no
        # other maker is at work).
        for old in glob.glob(glob.escape(self.top) + ".new-*"):
            if os.path.isdir(old):
                files.remove_tree(old)
            else:
                os.unlink(old)
        new = f"{self.top}.new-{uuid.uuid4().hex[:8]}"
        if os.path.exists(self.stamp):
            os.unlink(self.stamp)
        files.remove_tree(self.top)
        # The packages are fetched and unpacked by this machine's own apt
        # and dpkg, without running their maintainer scripts: under
        # emulation those take five to ten minutes (byte-compiling the
        # standard library, rebuilding the certificate store), and nothing
        # here needs what they set up beyond the few steps below.  The
        # development suite's index may carry an expired Valid-Until date.
        make_log = new + ".log"
        with open(make_log, "w") as out:
            result = log.run(
                [
                    "mmdebstrap",
                    "--variant=extract",
                    f"--arch={self.arch.name}",
                    "--include=" + ",".join(self.packages()),
                    '--aptopt=Acquire::Check-Valid-Until "false"',
                    f"--extract-hook={RECORD_PACKAGES}",
                    self.platform.suite,
                    new,
                    debian.mirror(),
                ],
                check=False,
                quiet=True,
                output=out,
            )
        if result.returncode != 0:
            log.write("".join(open(make_log).readlines()[-20:]))
            raise jobs.Failed(f"mmdebstrap failed for {self.name}")
        # What the skipped scripts would have made that the build and the
        # tests use: the user and group tables, this machine's CA bundle
        # (so that pip reaches the package index through this machine's
        # proxy, if any), and the Latin-1 locale the encoding tests start
        # children in.
        shutil.copy(
            f"{new}/usr/share/base-passwd/passwd.master", f"{new}/etc/passwd"
        )
        shutil.copy(
            f"{new}/usr/share/base-passwd/group.master", f"{new}/etc/group"
        )
        os.makedirs(f"{new}/etc/ssl/certs", exist_ok=True)
        host_ca = os.environ.get("SSL_CERT_FILE") or CA_BUNDLE
        shutil.copy(os.path.realpath(host_ca), f"{new}{CA_BUNDLE}")
        self.enter(new, log, debian.latin1_localedef())
        os.rename(new, self.top)
        os.replace(make_log, self.top + ".log")
        files.write_atomic(self.stamp, self.stamp_text())
        log.say(f"{self.name} made")

    def pip_platforms(self) -> list[str]:
        """Every manylinux tag from the chroot's glibc down."""
        return manylinux_platforms(self.arch.wheel, self.glibc()[1])

    def glibc(self) -> tuple[int, int]:
        """The C library's version inside, as the library itself states it
        (the packages are unpacked, not registered)."""
        for path in glob.glob(self.top + "/usr/lib/*/libc.so.6") + glob.glob(
            self.top + "/lib/*/libc.so.6"
        ):
            with open(path, "rb") as f:
                m = re.search(rb"release version 2\.(\d+)", f.read())
            if m:
                return 2, int(m[1])
        raise jobs.Failed(f"no C library in {self.name}")
