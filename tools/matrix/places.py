"""Where an interpreter runs: this machine, or a chroot (chroots.py).

Both offer the same few operations, so that building, installing and
testing are written once: run a command there, map a path there to this
machine's, and make a temporary directory there.  Paths handed to run()
are paths as seen there; a chroot sees the directories bound in at the
same paths as this machine.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Sequence

from . import jobs, table


def cache_dir() -> str:
    return os.environ.get("FSCLOBBER_CACHE") or "/var/cache/fsclobber"


class Place:
    name: str
    arch: table.Arch
    # Which C library its interpreters use.
    libc = "glibc"
    # Whether this machine's pip installs into its environments (where the
    # interpreter's own pip would run under emulation, or cannot reach an
    # index), choosing wheels for pip_platforms().
    uses_host_pip = False

    @property
    def emulated(self) -> bool:
        return not self.arch.native

    def pip_platforms(self) -> list[str]:
        """The platform tags of the wheels its interpreters take, best
        first."""
        raise NotImplementedError

    def build_env(self) -> dict[str, str]:
        """What a build of the module there needs besides (a compiler)."""
        return {}

    def path(self, inner: str) -> str:
        """This machine's path for the path inner there."""
        raise NotImplementedError

    def run(
        self,
        log: jobs.Log,
        argv: Sequence[str],
        *,
        env: dict[str, str] | None = None,
        binds: Sequence[str] = (),
        cwd: str | None = None,
        check: bool = True,
        capture: bool = False,
        quiet: bool = False,
    ):
        raise NotImplementedError

    def environments(self) -> str:
        """Where the environments made there are kept (a path there)."""
        raise NotImplementedError

    def mkdtemp(self, prefix: str, base: str | None = None) -> str:
        """A new directory of this run's own (a path there) that every
        user may search: some tests run a child as another user."""
        base = base or "/tmp"
        path = tempfile.mkdtemp(prefix=prefix, dir=self.path(base))
        os.chmod(path, 0o755)
        return os.path.join(base, os.path.basename(path))

    def remove(self, inner: str) -> None:
        shutil.rmtree(self.path(inner), ignore_errors=True)


class Host(Place):
    """This machine itself: commands get this process's environment, with
    the variables asked for on top."""

    def __init__(self, platform: table.Platform) -> None:
        self.name = platform.name
        self.platform = platform
        self.arch = platform.arch

    def path(self, inner: str) -> str:
        return inner

    def run(
        self,
        log,
        argv,
        *,
        env=None,
        binds=(),
        cwd=None,
        check=True,
        capture=False,
        quiet=False,
    ):
        del binds  # everything is here already
        return log.run(
            list(argv),
            env=dict(os.environ, **(env or {})),
            cwd=cwd,
            check=check,
            capture=capture,
            quiet=quiet,
        )

    def environments(self) -> str:
        return os.path.join(cache_dir(), "host")

    def mkdtemp(self, prefix: str, base: str | None = None) -> str:
        path = tempfile.mkdtemp(prefix=prefix, dir=base)
        os.chmod(path, 0o755)
        return path
