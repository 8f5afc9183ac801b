import errno
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import fsclobber
from conftest import run_python, tree


def test_module_surface():
    assert fsclobber.__name__ == "fsclobber"
    assert fsclobber.__doc__ == "Backport of fsclobber from Python 3.3 to 2.x"
    assert fsclobber.replace.__doc__ == (
        "replace(old, new)\n\n"
        "Rename a file or directory, overwriting the destination."
    )
    assert fsclobber.replace.__name__ == "replace"
    own = [name for name in vars(fsclobber) if not name.startswith("__")]
    assert own == ["replace"]
    assert not hasattr(fsclobber, "__path__"), (
        "must be a module, not a package"
    )


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="the interpreter lock can be off only in a free-threaded build",
)
def test_import_leaves_the_interpreter_lock_off():
    # In a child without PYTHON_GIL, which would force it either way, and
    # with warnings as errors: a module that has not declared it can run
    # without the lock turns it back on, with a RuntimeWarning.
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    script = "import sys, fsclobber; print(sys._is_gil_enabled())"
    child = subprocess.run(
        [sys.executable, "-W", "error", "-c", script],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert (child.stdout, child.stderr) == ("False\n", "")


def test_library_exports_only_the_init_function():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(
        ["nm", "-D", "--defined-only", fsclobber.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == [
        "PyInit_fsclobber"
    ]


# A rename(2) wrapper.  For a source name holding "hold-me", it reports that
# it has been entered and then waits until another thread of the process has
# created a flag file.  That thread can only run if the interpreter lock was
# released around the call; otherwise the wait times out with ETIMEDOUT.
# For a source name holding "interrupt-me", its first call fails with EINTR,
# as a rename interrupted by a signal does, and later calls go through.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int rename(const char *from, const char *to)
{
    int (*real)(const char *, const char *) =
        (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    static int interrupted;
    if (strstr(from, "interrupt-me") && !interrupted) {
        interrupted = 1;
        errno = EINTR;
        return -1;
    }
    const char *entered = getenv("SHIM_ENTERED");
    const char *flag = getenv("SHIM_FLAG");
    if (entered && flag && strstr(from, "hold-me")) {
        close(open(entered, O_CREAT | O_WRONLY, 0600));
        struct timespec tick = {0, 10 * 1000 * 1000};
        for (int i = 0; i < 500 && access(flag, F_OK) != 0; i++)
            nanosleep(&tick, NULL);
        if (access(flag, F_OK) != 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return real(from, to);
}
"""

CHILD = textwrap.dedent(
    """
    import os, sys, threading, time
    import fsclobber

    entered, flag, old, new = sys.argv[1:]

    def other_thread():
        deadline = time.monotonic() + 30
        while not os.path.exists(entered) and time.monotonic() < deadline:
            time.sleep(0.001)
        open(flag, "w").close()

    thread = threading.Thread(target=other_thread, daemon=True)
    thread.start()
    fsclobber.replace({args})
    """
)


def elf_machine(path):
    """The ELF class and machine of a binary (or None): what a preloaded
    library must share with the program that loads it."""
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        return None
    order = "little" if head[5] == 1 else "big"
    return head[4], int.from_bytes(head[18:20], order)


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    # $CC where it is set: the compiler for this interpreter's machine,
    # where this machine's own builds for another (an interpreter under
    # emulation).
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the rename shim")
    out = tmp_path_factory.mktemp("shim")
    (out / "shim.c").write_text(SHIM)
    subprocess.run(
        [
            cc,
            "-shared",
            "-fPIC",
            "-o",
            out / "shim.so",
            out / "shim.c",
            "-ldl",
        ],
        check=True,
    )
    # A shim the loader would ignore would let these tests pass without
    # testing anything.
    interpreter = os.path.realpath(sys.executable)
    if elf_machine(out / "shim.so") != elf_machine(interpreter):
        pytest.skip(f"{cc} builds for another machine than {interpreter}")
    return out / "shim.so"


@pytest.mark.parametrize(
    "args",
    ["old, new", "os.fsencode(old), os.fsencode(new)"],
    ids=["str", "bytes"],
)
def test_lock_is_released_during_the_system_call(tmp_path, shim, args):
    old, new = tmp_path / "hold-me", tmp_path / "done"
    old.write_text("payload")
    env = preloading(shim)
    env["SHIM_ENTERED"] = str(tmp_path / "entered")
    env["SHIM_FLAG"] = str(tmp_path / "flag")
    child = run_python(
        CHILD.format(args=args),
        env["SHIM_ENTERED"],
        env["SHIM_FLAG"],
        old,
        new,
        env=env,
    )
    assert child.returncode == 0, child.stderr
    assert (tmp_path / "done").read_text() == "payload"


def preloading(shim):
    """The environment of a child with the shim preloaded, after whatever
    is preloaded already (a sanitizer runtime must stay first)."""
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    return dict(os.environ, LD_PRELOAD=preload)


def test_interrupted_rename_is_reported_not_retried(tmp_path, shim):
    # A rename that failed with EINTR may still have happened, so the
    # module must neither retry it nor hide the failure.  Had it retried,
    # the shim's second call would go through and rename the file.
    old, new = tmp_path / "interrupt-me", tmp_path / "new"
    old.write_text("old")
    new.write_text("new")
    script = (
        "import sys, fsclobber\n"
        "try:\n"
        "    fsclobber.replace(sys.argv[1], sys.argv[2])\n"
        "except OSError as exc:\n"
        "    print(type(exc).__name__, exc.errno)\n"
    )
    child = run_python(script, old, new, env=preloading(shim))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["InterruptedError", str(errno.EINTR)]
    assert tree(tmp_path) == {"interrupt-me": b"old", "new": b"new"}


# Creates an isolated subinterpreter (its own interpreter lock, as an
# interpreter pool makes) and a legacy one, and in each imports the module
# and renames OLD to NEW; prints what each run raised, or "ok".
SUBINTERPRETERS = textwrap.dedent(
    """
    import sys
    try:
        import _interpreters as interpreters
        configs = {"isolated": "isolated", "legacy": "legacy"}
        create = interpreters.create
    except ImportError:
        import _xxsubinterpreters as interpreters
        configs = {"isolated": True, "legacy": False}
        def create(isolated):
            return interpreters.create(isolated=isolated)

    old, new = sys.argv[1:]
    script = f"import fsclobber; fsclobber.replace({old!r}, {new!r})"
    for name in ("isolated", "legacy"):
        interp = create(configs[name])
        try:
            failure = interpreters.run_string(interp, script)
        except interpreters.RunFailedError as exc:  # 3.12
            failure = exc
        finally:
            interpreters.destroy(interp)
        if failure is None:
            print(name, "ok")
        else:
            print(name, getattr(failure, "formatted", failure))
    """
)


@pytest.mark.skipif(
    sys.version_info < (3, 12), reason="isolated subinterpreters are 3.12+"
)
def test_isolated_subinterpreters_cannot_import_legacy_ones_can(tmp_path):
    # A free-threaded build loads no module defined the classic way (one
    # module object per process) in any subinterpreter, legacy or not.
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    old, new = tmp_path / "old", tmp_path / "new"
    old.write_text("payload")
    child = run_python(SUBINTERPRETERS, old, new)
    assert child.returncode == 0, child.stderr
    refused = ": module fsclobber does not support loading in subinterpreters"
    for line in child.stdout.splitlines():
        if line.startswith("legacy") and not free_threaded:
            assert line == "legacy ok"
        else:
            # 3.12 spells the failure "<class 'ImportError'>: ...".
            assert "ImportError" in line and line.endswith(refused), line
    moved = not free_threaded
    assert (new.exists(), old.exists()) == (moved, not moved)
