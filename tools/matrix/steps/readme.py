"""The README's test command, word for word, as a stranger runs it."""

from __future__ import annotations

import os
import re
import tempfile

from .. import jobs, table
from ..graph import Context, Step, job

README = os.path.join(table.ROOT, "README.md")


def readme_command() -> str:
    """The README's test command, from its Tests section."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Tests\n", 1)[1]
    m = re.search(r"```sh\n(.*?)\n```", section, re.S)
    if not m:
        raise jobs.Failed("no test command in the README's Tests section")
    return m[1].strip()


def readme(python: str, stated: str | None, work: str, log: jobs.Log) -> None:
    """The README's test command, as a stranger runs it: in a fresh venv
    of python, from the clone.  It must still be what .ci/run states."""
    command = readme_command()
    if stated is not None and stated != command:
        raise jobs.Failed(
            f"the README's test command is now {command!r}, .ci/run says "
            f"{stated!r}"
        )
    venv = os.path.join(work, "readme")
    log.run([python, "-m", "venv", venv])
    tmp = tempfile.mkdtemp(prefix="readme-", dir=work)
    env = dict(
        os.environ,
        VIRTUAL_ENV=venv,
        TMPDIR=tmp,
        PATH=os.path.join(venv, "bin")
        + os.pathsep
        + os.environ.get("FSCLOBBER_CALLER_PATH", os.environ["PATH"]),
    )
    log.run(["bash", "-c", command], env=env, cwd=table.ROOT)


def jobs_of(ctx: Context) -> list[jobs.Job]:
    return [
        job(
            "readme",
            "the README's test command",
            lambda log: readme(
                ctx.default.command, ctx.readme_test, ctx.work, log
            ),
        )
    ]


STEP = Step(
    "readme",
    "the README's test command, word for word, in a fresh venv of the "
    "default interpreter",
    jobs_of,
)
