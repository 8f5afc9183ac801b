"""The commands: tools/chroot, tools/wheels, tools/test-wheels, tools/suite,
tools/ci, tools/sanitizers, tools/fuzz, tools/docs, tools/power-cut and
tools/pins, each a thin entry point into this package.  Their names and
arguments are the interface that the docs and anyone's scripts use."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import tempfile
from collections.abc import Callable
from types import FrameType

from . import (
    ci,
    derive,
    docs,
    guest,
    jobs,
    machine,
    pins,
    sanitizers,
    sdist,
    table,
)
from .steps import checks
from .interpreter import Interpreter
from .places.base import Place

CHROOT_USAGE = """\
usage: tools/chroot list [--ready] [--no-emulation] [--debug]
       tools/chroot NAME can|make|path
       tools/chroot NAME tag VERSION
       tools/chroot NAME venv VERSION DIR [REQUIREMENT]...
       tools/chroot NAME pip VERSION DIR PIP-INSTALL-ARGUMENT...
       tools/chroot NAME run [--bind DIR]... CMD [ARG]...
       tools/chroot NAME wheel VERSION SDIST OUTDIR [CONFIG-SETTING]...
       tools/chroot NAME test VERSION WHEEL [VAR=VALUE]...
                    [-- SCRIPT [ARG]...]"""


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


def main(command: str, argv: list[str]) -> int:
    signal.signal(signal.SIGTERM, stop)
    try:
        return COMMANDS[command](argv)
    except Usage as exc:
        print(f"tools/{command}: {exc}" if str(exc) else "", file=sys.stderr)
        if command == "chroot":
            print(CHROOT_USAGE, file=sys.stderr)
        return 2
    except (jobs.Failed, table.TableError) as exc:
        print(f"tools/{command}: {exc}", file=sys.stderr)
        return 1


def chroot_list(options: list[str]) -> int:
    """Every interpreter of every platform: each chroot's, each one built
    from source, and the host's; with --ready, only those of the places
    made (or reused) here, several at once."""
    ready = "--ready" in options
    no_emulation = "--no-emulation" in options
    debug = "--debug" in options
    unknown = set(options) - {"--ready", "--no-emulation", "--debug"}
    if unknown:
        raise Usage(f"unknown option {sorted(unknown)[0]} for list")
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


def chroot(argv: list[str]) -> int:
    p = command_parser("chroot")
    p.add_argument(
        "name",
        metavar="NAME",
        help="a platform of tools/platforms.toml, or list",
    )
    p.add_argument(
        "rest",
        nargs=argparse.REMAINDER,
        metavar="ACTION [ARG]...",
        help="what to do there, as above",
    )
    args = p.parse_args(argv)
    if args.name == "list":
        return chroot_list(args.rest)
    if not args.rest:
        raise Usage("")
    name, action, rest = args.name, args.rest[0], args.rest[1:]
    t = table.load()
    place = machine.place_of(t.platform(name), t)
    log = jobs.Log(name, direct=True)
    if action == "can":
        why = place.cannot()
        if why:
            print(why)
            return 1
        return 0
    if action == "make":
        place.make(log)
        return 0
    if action == "path":
        print(place.root())
        return 0
    if not place.made():
        raise jobs.Failed(f"{name} is not made yet (tools/chroot {name} make)")
    if action == "run":
        binds = []
        while rest[:1] == ["--bind"] and len(rest) >= 2:
            binds.append(rest[1])
            rest = rest[2:]
        if rest[:1] == ["--"]:
            rest = rest[1:]
        if not rest:
            raise Usage("run needs a command")
        result = place.run(log, rest, binds=binds, check=False, quiet=True)
        return result.returncode
    if action == "tag" and len(rest) == 1:
        print(interpreter_of(place, rest[0]).tag(log))
        return 0
    if action == "venv" and len(rest) >= 2:
        interp = interpreter_of(place, rest[0])
        print(interp.environment_at(rest[1], rest[2:], log))
        return 0
    if action == "pip" and len(rest) >= 3:
        interpreter_of(place, rest[0]).install(rest[1], rest[2:], log)
        return 0
    if action == "wheel" and len(rest) >= 3:
        interp = interpreter_of(place, rest[0])
        made = interp.build(
            rest[1], rest[2], log, options=setup_args(rest[3:])
        )
        print(made)
        return 0
    if action == "test" and len(rest) >= 2:
        interp = interpreter_of(place, rest[0])
        target = os.path.realpath(rest[1])
        variables, script = split_test_args(rest[2:])
        interp.test(
            log,
            wheel=None if os.path.isdir(target) else target,
            module=target if os.path.isdir(target) else None,
            env=variables,
            script=script,
        )
        return 0
    raise Usage(f"unknown action or arguments: {action} {' '.join(rest)}")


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


def power_cut(argv: list[str]) -> int:
    from powercut import cli as power_cut_

    return power_cut_.main(argv)


COMMANDS: dict[str, Callable[[list[str]], int]] = {
    "chroot": chroot,
    "wheels": with_parser("wheels", ci.wheels_main),
    "test-wheels": with_parser("test-wheels", ci.test_wheels_main),
    "suite": suite_command,
    "ci": with_parser("ci", ci.main),
    "sanitizers": sanitizers_command,
    "fuzz": fuzz_command,
    "docs": docs.main,
    "power-cut": power_cut,
    "pins": pins.main,
}
