"""How the commands start: in the tools' own environment, which holds the
tools of its lock (tools/locks/tools.txt, every project pinned with its
hashes), made once in the cache and kept.

Only the standard library is used here: this runs before the environment
exists.  The environment is named by a digest of the lock and of the
interpreter that makes it, made under a lock of its own, and counts as
made once its stamp is in place.  Its own pip installs it, evaluating the
lock's markers for this interpreter.
"""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys

from . import files, requirements


def environment() -> str:
    lock = requirements.LOCKS["tools"].path
    with open(lock, encoding="utf-8") as f:
        pins = f.read()
    key = "\n".join([sys.version, sys.base_prefix, pins])
    digest = hashlib.sha256(key.encode()).hexdigest()[:12]
    base = os.path.join(files.cache_dir(), "tools")
    venv = os.path.join(base, f"env-{digest}")
    stamp = venv + ".made"
    if os.path.exists(stamp):
        return venv
    os.makedirs(base, exist_ok=True)
    with files.locked(venv + ".lock"):
        if os.path.exists(stamp):
            return venv
        print(f"--- the tools' environment, at {venv}", file=sys.stderr)
        files.remove_tree(venv)
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        result = subprocess.run(
            requirements.pip_install(
                python, requirements.pinned_install(lock)
            ),
            capture_output=True,
            text=True,
        )
        if result.returncode != 0:
            sys.stderr.write(result.stdout + result.stderr)
            sys.exit("the tools' environment could not be made")
        files.write_atomic(stamp, pins)
    return venv


def enter(command: str) -> None:
    """Go on in the tools' own environment: make it if need be, and start
    the command again there (it then returns at once)."""
    if sys.version_info < (3, 11):
        sys.exit(f"tools/{command} needs Python 3.11 or later (for tomllib)")
    venv = environment()
    if os.path.realpath(sys.prefix) != os.path.realpath(venv):
        python = os.path.join(venv, "bin", "python")
        env = dict(os.environ)
        # Where the caller's commands are found, for an interpreter named
        # without a path ("python3").
        env.setdefault("FSCLOBBER_CALLER_PATH", env.get("PATH", ""))
        env["PATH"] = (
            os.path.join(venv, "bin") + os.pathsep + env.get("PATH", "")
        )
        env.pop("PYTHONHOME", None)
        os.execve(python, [python, sys.argv[0], *sys.argv[1:]], env)
