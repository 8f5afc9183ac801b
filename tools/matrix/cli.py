"""How every command starts (main: its signals, and its errors said in one
line), and the commands with no module of their own: tools/chroot,
tools/suite, tools/sanitizers and tools/fuzz.  Each script in tools/ names
the function that carries out its command, here or in the module whose
work it is (ci, docs, pins, powercut.cli).  Their names and arguments are
the interface that the docs and anyone's scripts use."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import tempfile
from collections.abc import Callable
from types import FrameType

from . import (
    derive,
    guest,
    jobs,
    machine,
    sanitizers,
    sdist,
    table,
)
from .steps import checks
from .interpreter import Interpreter
from .places.base import Place


class Usage(Exception):
    pass


def command_parser(command: str) -> argparse.ArgumentParser:
    """The arguments of tools/command; its --help gives the command's own
    text (its script's docstring) and each option."""
    main = sys.modules.get("__main__")
    return argparse.ArgumentParser(
        prog=f"tools/{command}",
        description=getattr(main, "__doc__", None),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )


def stop(signum: int, frame: FrameType | None) -> None:
    """SIGTERM as an interrupt: the job pool then stops what it started
    (each job's commands run in a process group of their own)."""
    raise KeyboardInterrupt


def main(command: str, run: Callable[[list[str]], int]) -> int:
    """tools/command: run with its arguments, SIGTERM taken as an
    interrupt, and a usage error (exit 2) or a failure (exit 1) said in
    one line."""
    signal.signal(signal.SIGTERM, stop)
    try:
        return run(sys.argv[1:])
    except Usage as exc:
        print(f"tools/{command}: {exc}", file=sys.stderr)
        return 2
    except (jobs.Failed, table.TableError) as exc:
        print(f"tools/{command}: {exc}", file=sys.stderr)
        return 1


def chroot_list(ready: bool, no_emulation: bool, debug: bool) -> int:
    """Every interpreter of every platform: each chroot's, each one built
    from source, and the host's; with ready, only those of the places
    made (or reused) here, several at once."""
    t = table.load()
    plan = derive.plan(t)
    platforms = [p for p in t.platforms if p.arch.native or not no_emulation]
    if ready:
        m = machine.Matrix.of(t, plan, no_emulation=no_emulation)
        if not m.make_places():
            raise jobs.Failed(
                "a place could not be made (its messages are above)"
            )
        platforms = [p for p in platforms if p.name in m.places]
    for platform in platforms:
        for token in platform.interpreters:
            if table.is_debug(token) == debug:
                print(f"{platform.name} {platform.arch.wheel} {token}")
    return 0


def interpreter_of(place: Place, token: str) -> Interpreter:
    command = place.command(token)
    if token not in place.platform.interpreters or command is None:
        raise Usage(f"{place.name} has no interpreter {token}")
    return Interpreter(place, token, command)


def setup_args(settings: list[str]) -> tuple[str, ...]:
    """meson options from build config settings setup-args=OPTION."""
    options = []
    for setting in settings:
        key, _, value = setting.partition("=")
        if key != "setup-args" or not value:
            raise Usage(
                f"only setup-args=OPTION settings are taken, not {setting}"
            )
        options.append(value)
    return tuple(options)


# tools/chroot NAME's actions: what each does, and its arguments (the
# last, with "...", takes the rest of the command line as it is).
ACTIONS = {
    "can": ("say in one line why NAME cannot be made here and fail", ""),
    "make": ("make NAME, or reuse the one in the cache", ""),
    "path": ("print its root directory", ""),
    "tag": ("print the wheel tag's interpreter and ABI parts", "VERSION"),
    "venv": (
        "make, or reuse, an environment at DIR inside NAME",
        "VERSION DIR REQUIREMENT...",
    ),
    "pip": (
        "install into that environment with this machine's pip",
        "VERSION DIR PIP-INSTALL-ARGUMENT...",
    ),
    "run": ("run CMD inside NAME as root", "CMD..."),
    "wheel": (
        "build a wheel of SDIST into OUTDIR",
        "VERSION SDIST OUTDIR CONFIG-SETTING...",
    ),
    "test": (
        "run the whole suite (or, after --, SCRIPT) against WHEEL",
        "VERSION WHEEL VAR=VALUE...",
    ),
}


def chroot_parser() -> argparse.ArgumentParser:
    """tools/chroot NAME ACTION ..., an argparse subcommand each."""
    p = command_parser("chroot")
    p.add_argument(
        "name", metavar="NAME", help="a platform of tools/platforms.toml"
    )
    actions = p.add_subparsers(dest="action", required=True, metavar="ACTION")
    for action, (text, words) in ACTIONS.items():
        a = actions.add_parser(action, help=text, description=text)
        if action == "run":
            a.add_argument("--bind", action="append", default=[])
        for word in words.split():
            if word.endswith("..."):
                a.add_argument(
                    "rest", nargs=argparse.REMAINDER, metavar=word[:-3]
                )
            else:
                a.add_argument(word.lower(), metavar=word)
    return p


def list_parser() -> argparse.ArgumentParser:
    p = command_parser("chroot")
    p.prog += " list"
    for option, text in (
        ("--ready", "make each place that can be made here, list those"),
        ("--no-emulation", "only what this machine runs natively"),
        ("--debug", "the debug builds of CPython instead of the others"),
    ):
        p.add_argument(option, action="store_true", help=text)
    return p


def chroot(argv: list[str]) -> int:
    if argv[:1] == ["list"]:
        given = list_parser().parse_args(argv[1:])
        return chroot_list(given.ready, given.no_emulation, given.debug)
    args = chroot_parser().parse_args(argv)
    t = table.load()
    place = machine.place_of(t.platform(args.name), t)
    log = jobs.Log(args.name, direct=True)
    if args.action == "can":
        why = place.cannot()
        if why:
            print(why)
        return 1 if why else 0
    if args.action == "make":
        place.make(log)
        return 0
    if args.action == "path":
        print(place.root())
        return 0
    if not place.made():
        raise jobs.Failed(
            f"{args.name} is not made yet (tools/chroot {args.name} make)"
        )
    if args.action == "run":
        command = args.rest[1:] if args.rest[:1] == ["--"] else args.rest
        if not command:
            raise Usage("run needs a command")
        ran = place.run(log, command, binds=args.bind, check=False, quiet=True)
        return ran.returncode
    interp = interpreter_of(place, args.version)
    if args.action == "tag":
        print(interp.tag(log))
    elif args.action == "venv":
        print(interp.environment_at(args.dir, args.rest, log))
    elif args.action == "pip":
        interp.install(args.dir, args.rest, log)
    elif args.action == "wheel":
        options = setup_args(args.rest)
        print(interp.build(args.sdist, args.outdir, log, options=options))
    else:
        target = os.path.realpath(args.wheel)
        # As given: argparse takes a "--" that comes first as its own.
        variables, script = split_test_args(argv[4:])
        interp.test(
            log,
            wheel=None if os.path.isdir(target) else target,
            module=target if os.path.isdir(target) else None,
            env=variables,
            script=script,
        )
    return 0


def split_test_args(
    args: list[str],
) -> tuple[dict[str, str], list[str] | None]:
    variables: dict[str, str] = {}
    while args and args[0] != "--":
        key, sep, value = args[0].partition("=")
        if not sep:
            raise Usage(f"not VAR=VALUE: {args[0]}")
        variables[key] = value
        args = args[1:]
    script = args[1:] if args else None
    if args and not script:
        raise Usage("-- needs a SCRIPT")
    return variables, script


def suite_command(argv: list[str]) -> int:
    """The suite (or a project script) with one of this machine's
    interpreters, as every tool runs it."""
    p = command_parser("suite")
    given = p.add_mutually_exclusive_group()
    given.add_argument(
        "--wheel", help="test this wheel, in a fresh environment"
    )
    given.add_argument(
        "--module",
        metavar="DIR",
        help="test the module files in DIR, in a fresh environment",
    )
    p.add_argument(
        "--tmp-in",
        metavar="DIR",
        help="make the run's temporary directory inside DIR",
    )
    p.add_argument(
        "--kernel",
        choices=guest.KERNELS,
        help="instead, run the README's test command in a guest of this "
        "Debian suite, booted with its kernel, with its Python (building "
        "the module there, or installing --wheel)",
    )
    p.add_argument(
        "rest",
        nargs=argparse.REMAINDER,
        metavar="[VAR=VALUE]... PYTHON [-- SCRIPT [ARG]...]",
        help="variables for the run, the interpreter, and a project script "
        "to run instead of the suite",
    )
    args = p.parse_args(argv)
    if args.kernel:
        if args.module or args.tmp_in or args.rest:
            p.error("--kernel takes no --module, --tmp-in or PYTHON")
        return guest.suite(
            jobs.Log("suite", direct=True),
            args.kernel,
            checks.readme_command(),
            os.path.realpath(args.wheel) if args.wheel else None,
        )
    rest = list(args.rest)
    variables = {}
    while rest and "=" in rest[0] and not rest[0].startswith("-"):
        key, _, value = rest.pop(0).partition("=")
        variables[key] = value
    if not rest:
        p.error("PYTHON is missing")
    python = rest.pop(0)
    _, script = split_test_args(rest)
    interp = machine.host_python(table.load(), python)
    log = jobs.Log("suite", direct=True)
    interp.test(
        log,
        wheel=os.path.realpath(args.wheel) if args.wheel else None,
        module=os.path.realpath(args.module) if args.module else None,
        env=variables,
        tmp_in=os.path.realpath(args.tmp_in) if args.tmp_in else None,
        script=script,
    )
    return 0


def sanitizers_command(argv: list[str]) -> int:
    parser = command_parser("sanitizers")
    parser.add_argument(
        "--env", action="store_true", help="print the environment a run needs"
    )
    parser.add_argument("python", nargs="?", default="python3")
    args = parser.parse_args(argv)
    if args.env:
        for key, value in sanitizers.runtime_env().items():
            print(f"{key}={value}")
        return 0
    interp = machine.host_python(table.load(), args.python)
    log = jobs.Log("sanitizers", direct=True)
    with tempfile.TemporaryDirectory(prefix="fsclobber-sanitizers-") as work:
        made = sdist.make(os.path.join(work, "sdist"), log)
        sanitizers.run_sanitizers(interp, made, work, log)
    return 0


def fuzz_command(argv: list[str]) -> int:
    parser = command_parser("fuzz")
    parser.add_argument("seconds", nargs="?", type=int, default=60)
    parser.add_argument("python", nargs="?", default="python3")
    args = parser.parse_args(argv)
    interp = machine.host_python(table.load(), args.python)
    out = os.environ.get("FUZZ_DIR") or os.path.join(
        table.ROOT, "build", "fuzz"
    )
    log = jobs.Log("fuzz", direct=True)
    with tempfile.TemporaryDirectory(prefix="fsclobber-fuzz-") as work:
        made = sdist.make(os.path.join(work, "sdist"), log)
        print(sanitizers.fuzz(interp, made, args.seconds, out, work, log))
    return 0


def with_parser(
    command: str, run: Callable[[list[str], argparse.ArgumentParser], int]
) -> Callable[[list[str]], int]:
    """A command whose module adds its own arguments to its parser."""
    return lambda argv: run(argv, command_parser(command))
