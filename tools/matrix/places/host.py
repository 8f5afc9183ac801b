"""This machine itself, with the CPythons of its pyenv (or its python3)."""

from __future__ import annotations

import os
import shutil

from .. import jobs, table
from ..files import cache_dir
from .base import (
    OnThisMachine,
    Traits,
    dpkg_version,
    os_release,
    pyenv_versions,
)


class Host(OnThisMachine):
    """This machine, with the CPythons of its pyenv (or its python3)."""

    def __init__(self, platform: table.Platform) -> None:
        super().__init__(platform)
        self.pyenv = pyenv_versions()
        self.traits = Traits(
            speed=jobs.SPEED["here"],
            runs_here=True,
            commands_guessed=not self.pyenv,
        )

    def command(self, token: str) -> str | None:
        """pyenv's CPython of that version, or python3 where there is no
        pyenv (which is then asked its version before it is used)."""
        if self.pyenv:
            return self.pyenv.get(token)
        return shutil.which("python3")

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
