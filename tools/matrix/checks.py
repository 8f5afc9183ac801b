"""The work of CI's checks that are more than a build or a suite run: each
a function of a Log (and what it checks), which ci.py's steps make jobs
of.  Each fails with jobs.Failed, saying what is wrong."""

from __future__ import annotations

import contextlib
import filecmp
import os
import re
import shutil
import sys
import tarfile
import tempfile
from collections.abc import Sequence

from . import (
    build,
    buildinfo,
    derive,
    environments,
    files,
    jobs,
    plainindex,
    probe,
    release,
    requirements,
    suite,
    table,
)

README = os.path.join(table.ROOT, "README.md")


def each_tested(
    testers: Sequence[probe.Interpreter],
    tests: Sequence[jobs.Job],
    log: jobs.Log,
) -> None:
    """Every interpreter tested at least one wheel."""
    tested: dict[probe.Interpreter, list[str]] = {}
    for job in tests:
        if job.result:
            tested.setdefault(job.subject, []).append(job.result)
    missing = [i.label for i in testers if i not in tested]
    if missing:
        raise jobs.Failed("no wheel was for " + ", ".join(missing))
    count = sum(len(v) for v in tested.values())
    log.say(f"{count} wheel installations tested")


def clang_format(log: jobs.Log) -> None:
    sources = sorted(
        os.path.join(table.ROOT, d, n)
        for d in ("module", "tests/layer")
        for n in os.listdir(os.path.join(table.ROOT, d))
        if n.endswith((".cpp", ".h"))
    )
    log.run(["clang-format", "--dry-run", "--Werror", *sources])


def ruff(log: jobs.Log) -> None:
    log.run(
        [sys.executable, "-m", "ruff", "format", "--check", "."],
        cwd=table.ROOT,
    )
    log.run([sys.executable, "-m", "ruff", "check", "."], cwd=table.ROOT)


# The tools' own sources, as mypy is given them: the package, the commands
# (Python scripts without a suffix) and the tools' tests.
COMMANDS = (
    "chroot",
    "wheels",
    "test-wheels",
    "suite",
    "ci",
    "sanitizers",
    "fuzz",
    "docs",
    "power-cut",
    "pins",
)


def tools_mypy(log: jobs.Log) -> None:
    """mypy --strict over the tools (the package, the tools' tests and each
    command), at the pinned version, run in the tools' own environment
    (which has every package they import)."""
    tools = table.TOOLS
    mypy = [
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--no-incremental",
        "--cache-dir=/dev/null",
        "--python-version=3.11",
    ]
    env = dict(os.environ, MYPYPATH=tools)
    log.run([*mypy, "-p", "matrix", "-p", "powercut"], cwd=tools, env=env)
    log.run([*mypy, "tests"], cwd=tools, env=env)
    # One at a time: each is a script, named __main__.
    commands = [c for c in COMMANDS if os.path.exists(os.path.join(tools, c))]
    for command in commands:
        log.run(
            [*mypy, "--scripts-are-modules", command],
            cwd=tools,
            env=env,
            quiet=True,
        )
    log.say(
        "mypy --strict: the tools' packages (matrix, powercut), their tests "
        f"and {len(commands)} commands are clean"
    )


def tools_tests(log: jobs.Log) -> None:
    """The tools' own tests: no chroot, no build."""
    log.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "-W",
            "error",
            os.path.join(table.TOOLS, "tests"),
        ],
        cwd=table.TOOLS,
    )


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


def typing_checks(
    interp: probe.Interpreter, wheel: str, log: jobs.Log
) -> None:
    """The stubs against the module (stubtest needs the module installed
    beside mypy), and mypy on right and wrong calls."""
    pins = environments.pins("typing", interp, log)
    suite.run(
        interp,
        log,
        wheel=wheel,
        requirements=pins,
        python_args=["-m", "mypy.stubtest", "fsclobber"],
    )
    suite.run(
        interp,
        log,
        wheel=wheel,
        requirements=pins,
        python_args=[
            "-m",
            "mypy",
            "--strict",
            "--warn-unused-ignores",
            "--no-incremental",
            "--cache-dir=/dev/null",
            os.path.join(table.ROOT, "tests", "typing", "calls.py"),
        ],
    )


def traced_example(
    interp: probe.Interpreter, wheel: str, work: str, log: jobs.Log
) -> None:
    """The example under strace: every rename it makes is followed by an
    fsync of the renamed file's directory."""
    trace = os.path.join(
        tempfile.mkdtemp(prefix="trace-", dir=work), "example.trace"
    )
    suite.run(
        interp,
        log,
        wheel=wheel,
        prefix=[
            "strace",
            "-f",
            "-y",
            "-qq",
            "-e",
            "trace=rename,renameat,renameat2,fsync",
            "-o",
            trace,
        ],
        script=["examples/atomic_save.py"],
    )
    with open(trace, encoding="utf-8", errors="replace") as f:
        renames = renames_flushed(f.read())
    log.say(f"{renames} renames, each followed by an fsync of its directory")


def renames_flushed(trace: str) -> int:
    """How many renames an strace -y trace shows, each of which its next
    successful call, an fsync of the renamed file's directory, follows;
    fails at a rename that it does not."""
    calls = []  # successful calls, in order: (name, argument text)
    for line in trace.splitlines():
        m = re.match(r"(?:\d+ +)?(\w+)\((.*)\) += 0$", line.strip())
        if m:
            calls.append((m[1], m[2]))
    renames = [
        i for i, (name, _) in enumerate(calls) if name.startswith("rename")
    ]
    if not renames:
        raise jobs.Failed("the trace shows no rename")
    for i in renames:
        directory = os.path.dirname(re.findall(r'"([^"]*)"', calls[i][1])[-1])
        name, arg = calls[i + 1] if i + 1 < len(calls) else ("", "")
        if not (name == "fsync" and arg.endswith(f"<{directory}>")):
            raise jobs.Failed(
                f"a rename not followed by a flush of {directory}: "
                f"{calls[i : i + 2]}"
            )
    return len(renames)


def bench(
    interp: probe.Interpreter,
    wheel: str,
    abi3_wheel: str,
    work: str,
    log: jobs.Log,
) -> None:
    """A quick run of the benchmark, with the stable-ABI wheel beside."""
    abi3 = tempfile.mkdtemp(prefix="abi3-", dir=work)
    interp.place.run(
        log,
        requirements.pip_install(
            interp.command, ["--no-deps", abi3_wheel], target=abi3
        ),
    )
    disk = tempfile.mkdtemp(prefix="bench-disk-", dir=work)
    suite.run(
        interp,
        log,
        wheel=wheel,
        script=["bench/bench.py", "--quick", "--disk", disk, "--abi3", abi3],
    )


# How pip runs for a user's install: none of this machine's settings (its
# configuration files, its extra indexes and find-links), no cache, and no
# question; the CA bundle, for this machine's way to the index.
USER_PIP = {
    "PIP_CONFIG_FILE": os.devnull,
    "PIP_NO_CACHE_DIR": "1",
    "PIP_DISABLE_PIP_VERSION_CHECK": "1",
    "PIP_NO_INPUT": "1",
    "PIP_ROOT_USER_ACTION": "ignore",
    "LANG": "C.UTF-8",
}
# This machine's CA bundle, where Debian keeps it (the chroots get a copy).
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

# After the install: the module imports, and one rename replaces a file.
RENAME = """
import fsclobber, os, tempfile
d = tempfile.mkdtemp()
new, old = os.path.join(d, "new"), os.path.join(d, "old")
for path, text in ((new, "new"), (old, "old")):
    with open(path, "w") as f:
        f.write(text)
fsclobber.replace(new, old)
with open(old) as f:
    assert f.read() == "new" and not os.path.exists(new)
"""


def took(output: str) -> dict[str, str]:
    """The projects, and their versions, that pip installed for a build
    (pip -v shows each "Successfully installed" of its build
    environments), but the module itself."""
    found = {}
    for m in re.finditer(r"^\s*Successfully installed (.+)$", output, re.M):
        for item in m[1].split():
            name, _, version = item.rpartition("-")
            found[requirements.name(name)] = version
    found.pop("fsclobber", None)
    return found


def sdist_today(interp: probe.Interpreter, sdist: str, log: jobs.Log) -> None:
    """The sdist installed as a user's pip installs it today: with build
    isolation, taking the newest build requirements the sdist allows from
    the package index, then imported and used once.  Where that fails,
    the message names the interpreter and what pip took, with what it took
    that the pins do not hold: an upstream release that breaks users' route
    shows here the day it is published."""
    place = interp.place
    tmp = place.mkdtemp("fsclobber-today-")
    venv = f"{tmp}/venv"
    who = f"{buildinfo.interpreter_name(interp, log)}, {interp.label}"

    def has(module: str) -> bool:
        ran = place.run(
            log, [interp.command, "-c", f"import {module}"], check=False
        )
        return ran.returncode == 0

    try:
        if has("ensurepip"):
            place.run(log, [interp.command, "-m", "venv", venv])
        else:
            # Built without pip of its own (musl): today's pip, put there.
            place.run(
                log, [interp.command, "-m", "venv", "--without-pip", venv]
            )
            environments.host_pip(interp, venv, ["pip"], log)
        path = (
            os.environ.get("FSCLOBBER_CALLER_PATH", os.environ["PATH"])
            if place.runs_here
            else "/usr/local/bin:/usr/bin:/bin"
        )
        variables = {
            **USER_PIP,
            **place.build_env(),
            "PATH": path,
            "HOME": tmp,
            "TMPDIR": tmp,
            "PIP_CERT": os.environ.get("PIP_CERT", CA_BUNDLE),
        }
        argv = [f"{venv}/bin/python", "-m", "pip", "install", "-v", sdist]
        # Without ssl, through the index passed on over plain HTTP here.
        serving = (
            contextlib.nullcontext(None)
            if has("ssl")
            else plainindex.serving()
        )
        with serving as index:
            if index:
                host = index.split("/")[2]
                argv += ["--index-url", index, "--trusted-host", host]
            result = place.run(
                log,
                [
                    "env",
                    "-i",
                    *(f"{k}={v}" for k, v in variables.items()),
                    "sh",
                    "-c",
                    'exec "$@" 2>&1',
                    "_",
                    *argv,
                ],
                binds=[os.path.dirname(os.path.realpath(sdist))],
                capture=True,
                check=False,
            )
        log.write(result.stdout)
        taken = took(result.stdout)
        listed = ", ".join(f"{n} {v}" for n, v in sorted(taken.items()))
        if result.returncode != 0:
            pinned = {
                requirements.name(line): line.split()[0].split("==")[1]
                for line in environments.pins("build", interp, log)
            }
            newer = [
                f"{n} {v} (pinned: {pinned[n]})"
                for n, v in sorted(taken.items())
                if n in pinned and pinned[n] != v
            ]
            raise jobs.Failed(
                f"{who}: pip could not install the sdist with the build "
                f"requirements the package index serves today; it took "
                f"{listed or 'nothing'}; of those, not as pinned: "
                f"{', '.join(newer) or 'none'} (pip's output is above)"
            )
        place.run(log, [f"{venv}/bin/python", "-c", RENAME], cwd=tmp)
        log.say(f"{who}: built with {listed}, imported, and renamed")
    finally:
        place.remove(tmp)


def release_files(
    out: str, sdist: str, promised: int, work: str, log: jobs.Log
) -> None:
    """The release files: the sdist without build debris, the wheels of
    the builds made (each checked against the plan as it was built),
    BUILDINFO of each, and SHA256SUMS listing exactly those, with the
    right sums."""
    with tarfile.open(sdist) as tar:
        debris = [
            n
            for n in tar.getnames()
            if re.search(
                r"\.(so|o|pyc)$|/build/|\.mesonpy|__pycache__|\.egg-info", n
            )
        ]
    if debris:
        raise jobs.Failed(f"build debris in the sdist: {debris}")
    names = sorted(os.listdir(out))
    strays = [
        n
        for n in names
        if not re.fullmatch(r"fsclobber-[0-9.]+\.tar\.gz|fsclobber-.*\.whl", n)
    ]
    if strays:
        raise jobs.Failed(
            f"more than the sdist and the wheels in {out}: {strays}"
        )
    wheels = [n for n in names if n.endswith(".whl")]
    if len(wheels) != promised:
        raise jobs.Failed(
            f"{len(wheels)} wheels in {out}, where {promised} were built"
        )
    release.finish(out, sdist, work)
    listed = {}
    with open(os.path.join(out, "SHA256SUMS"), encoding="utf-8") as f:
        for line in f:
            digest, name = line.split()
            listed[name] = digest
    for name in os.listdir(out):
        if name != "SHA256SUMS" and name not in listed:
            raise jobs.Failed(f"SHA256SUMS does not list {name}")
    described = buildinfo.listed(out)
    for name in listed:
        if name != buildinfo.NAME and described.get(name) != listed[name]:
            raise jobs.Failed(f"BUILDINFO does not list {name} as it is")
    for name in sorted(os.listdir(out)):
        log.say(name)


def reproducible(
    out: str,
    builds: Sequence[
        tuple[derive.Build, probe.Interpreter, probe.Interpreter]
    ],
    work: str,
    log: jobs.Log,
) -> None:
    """The sdist and the wheels of builds made again from a fresh sdist,
    compared byte for byte with the release files in out, and their
    records with out's BUILDINFO."""
    again = tempfile.mkdtemp(prefix="again-", dir=work)
    # Its records apart from the release's.
    again_work = tempfile.mkdtemp(prefix="again-work-", dir=work)
    sdist = build.sdist(tempfile.mkdtemp(prefix="sdist-", dir=work), log)
    made = [sdist]
    for b, builder, target in builds:
        made.append(
            release.make_wheel(
                b, builder, target, sdist, again, again_work, True, log
            )
        )
    files.copy_atomic(sdist, os.path.join(again, os.path.basename(sdist)))
    buildinfo.keep(again_work, sdist, buildinfo.of_sdist(log))
    buildinfo.write(again, again_work)
    ours = buildinfo.entries(again)
    theirs = buildinfo.entries(out)
    for name, entry in ours.items():
        if theirs.get(name) != entry:
            raise jobs.Failed(
                f"{name}'s BUILDINFO entry built again is not the same:\n"
                f"{entry}\nagainst\n{theirs.get(name)}"
            )
    for path in made:
        name = os.path.basename(path)
        original = os.path.join(out, name)
        if not os.path.exists(original):
            raise jobs.Failed(f"{name} is not among the release files")
        if not filecmp.cmp(path, original, shallow=False):
            raise jobs.Failed(f"{name} built again is not the same")
        log.say(f"the same: {name}")


def module_build(
    interp: probe.Interpreter,
    sdist: str,
    options: tuple[str, ...],
    work: str,
    log: jobs.Log,
) -> None:
    """A form of the module no wheel carries, with warnings as errors."""
    out = tempfile.mkdtemp(prefix="form-", dir=work)
    try:
        build.build(
            interp,
            sdist,
            out,
            log,
            form="module",
            options=options,
            werror=True,
        )
    finally:
        shutil.rmtree(out, ignore_errors=True)
