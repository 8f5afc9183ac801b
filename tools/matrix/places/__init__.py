"""Where interpreters run: this machine (Host), a Debian chroot (Chroot),
or this machine with an interpreter built from source (Built), all behind
one interface (Place), made by one factory.  Nothing outside this package
asks which kind of place it holds."""

from __future__ import annotations

from .. import table
from .base import Place
from .built import Built
from .chroot import Chroot
from .host import Host

__all__ = ["Place", "of", "host"]


def of(platform: table.Platform, t: table.Table) -> Place:
    """The place of a platform of table t."""
    if platform.kind == "host":
        return Host(platform)
    if platform.kind == "chroot":
        return Chroot(platform)
    return Built(platform, t)


def host(t: table.Table) -> Host:
    """This machine, as table t names it."""
    return Host(t.host())
