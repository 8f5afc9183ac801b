"""The module's Windows form, compiled and linked, and the system layer for
Windows under Wine (tools/windows-check)."""

from __future__ import annotations

import os
import tempfile

from .. import jobs, table, windows
from ..graph import Context, Step, job


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return [
        job(
            "windows",
            "the module's Windows form, compiled and linked",
            lambda log: windows.check(
                tempfile.mkdtemp(prefix="windows-", dir=ctx.work), log
            ),
        ),
        job(
            "windows",
            "tools/windows-check",
            lambda log: log.run([os.path.join(table.TOOLS, "windows-check")]),
        ),
    ]


STEP = Step(
    "windows",
    "the module's Windows form compiled (full API) and linked (stable "
    "ABI, against python3.dll) with mingw-w64 and warnings as errors, "
    "against CPython 3.13's headers; the system layer natively and for "
    "Windows under Wine (tools/windows-check)",
    jobs_of,
    telling=True,
)
