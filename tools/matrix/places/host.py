"""This machine itself, with the CPythons of its pyenv (or its python3),
and what every place on this machine shares (Here)."""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import tempfile
from collections.abc import Sequence

from packaging.version import InvalidVersion, Version

from ..files import cache_dir
from .. import jobs, table
from .base import Place, dpkg_version, emulator_env, os_release


def pyenv_versions() -> dict[str, str]:
    """This machine's CPythons from pyenv, by minor version: the path of
    the newest patch release of each."""
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        root = subprocess.run(
            ["pyenv", "root"], capture_output=True, text=True
        ).stdout.strip()
    found: dict[str, tuple[Version, str]] = {}
    for path in glob.glob(
        os.path.join(root or "/nonexistent", "versions", "3.*")
    ):
        python = os.path.join(path, "bin", "python")
        try:
            version = Version(os.path.basename(path))
        except InvalidVersion:
            continue
        if not os.access(python, os.X_OK):
            continue
        minor = f"{version.major}.{version.minor}"
        if minor not in found or found[minor][0] < version:
            found[minor] = (version, python)
    return {minor: python for minor, (_, python) in found.items()}


class Here(Place):
    """A place whose commands run on this machine as they are, seeing its
    paths: this machine itself, or an interpreter built from source.
    Commands get this process's environment, with the variables asked for
    on top."""

    runs_here = True

    def path(self, inner: str) -> str:
        return inner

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
    ) -> subprocess.CompletedProcess[str]:
        del binds  # everything is here already
        return log.run(
            list(argv),
            env=dict(os.environ, **emulator_env(self.arch), **(env or {})),
            cwd=cwd,
            check=check,
            capture=capture,
            quiet=quiet,
        )

    def mkdtemp(self, prefix: str, base: str | None = None) -> str:
        path = tempfile.mkdtemp(prefix=prefix, dir=base)
        os.chmod(path, 0o755)
        return path


class Host(Here):
    """This machine, with the CPythons of its pyenv (or its python3)."""

    def __init__(self, platform: table.Platform) -> None:
        super().__init__(platform)
        self._pyenv: dict[str, str] | None = None

    @property
    def commands_guessed(self) -> bool:
        if self._pyenv is None:
            self._pyenv = pyenv_versions()
        return not self._pyenv

    def command(self, token: str) -> str | None:
        """pyenv's CPython of that version, or python3 where there is no
        pyenv (probe.py keeps it only if it is that version)."""
        if self._pyenv is None:
            self._pyenv = pyenv_versions()
        if self._pyenv:
            return self._pyenv.get(token)
        return shutil.which("python3")

    def newest(self, minor: str | None) -> str:
        """Its CPython of that minor version, or its newest one."""
        if self._pyenv is None:
            self._pyenv = pyenv_versions()
        known = self._pyenv
        if minor and minor in known:
            return known[minor]
        if known:
            return known[max(known, key=Version)]
        return shutil.which("python3") or "python3"

    def environments(self) -> str:
        return os.path.join(cache_dir(), "host")

    def root(self) -> str:
        return "/"

    def provenance(self, token: str, log: jobs.Log) -> dict[str, str]:
        del token, log
        glibc = os.confstr("CS_GNU_LIBC_VERSION") or "glibc"
        package = dpkg_version("libc6-dev", self.arch.name)
        return {
            "built-on": f"this machine: {os_release()}, {self.arch.name}",
            "c-library": f"{glibc} (libc6-dev {package})",
            "headers": "the interpreter's own",
        }
