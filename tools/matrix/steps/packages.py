"""The host packages every step needs, installed at once before the graph
(apt takes one lock), and the Latin-1 locale."""

from __future__ import annotations

from .. import debian, jobs, table
from ..graph import Context, Step


def install() -> None:
    """Everything the steps need from Debian, at once, then the Latin-1
    locale: the locales package rebuilds the locale archive when it is
    installed.  With the tools: the cross-compilers the table names."""
    log = jobs.Log("packages", direct=True)
    compilers = {
        f"{a.compilers}-g++": a.cross_compiler
        for a in table.load().arches.values()
        if a.cross_compiler
    }
    try:
        debian.ensure(sorted(debian.HOST_TOOLS), log)
        debian.install(
            sorted(
                package
                for program, package in compilers.items()
                if not debian.have(program)
            ),
            log,
        )
    except debian.Unavailable as exc:
        print(
            f"--- some packages could not be installed ({exc}): the steps "
            "that need them say so"
        )
    if not debian.locale_ready(log):
        print("--- no Latin-1 locale can be made here: those tests will skip")


def nothing(ctx: Context) -> list[jobs.Job]:
    # Its work is done before the graph (its Step's before).
    del ctx
    return []


STEP = Step(
    "packages",
    "the host packages every step needs, installed at once, and the "
    "Latin-1 locale the encoding tests use",
    nothing,
    before=install,
)
