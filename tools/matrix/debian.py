"""Debian on this machine: the one way the tools install its packages, and
the source tarballs they build from, fetched from the Debian mirror's pool
once into the cache and checked against the SHA-256 the table pins (CPython
for the interpreters built from source and for its Windows headers, zlib
for the musl build)."""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import threading
import urllib.request

from . import files, jobs, table

_updated = False
_lock = threading.Lock()

# What a step needs, by the program that shows it is there.
HOST_TOOLS = {
    "mmdebstrap": "mmdebstrap",
    "unshare": "util-linux",
    "qemu-aarch64-static": "qemu-user-static",
    "update-binfmts": "binfmt-support",
    "localedef": "locales",
    "clang-format": "clang-format",
    "strace": "strace",
    "valgrind": "valgrind",
    "mkfs.xfs": "xfsprogs",
    "mkfs.btrfs": "btrfs-progs",
    "mkfs.ext4": "e2fsprogs",
    "fusermount3": "fuse3",
    "x86_64-w64-mingw32-g++-posix": "g++-mingw-w64-x86-64-posix",
    "wine64": "wine64",
    "clang++-16": "clang-16",
    "qemu-system-x86_64": "qemu-system-x86",
}


# What a step needs that no program shows: the locale sources that
# localedef (always there, in libc-bin) makes the Latin-1 locale from.
HOST_FILES = {
    "/usr/share/i18n/locales/en_US": "locales",
}


class Unavailable(Exception):
    """Packages could not be installed; the message is apt's last words."""


def have(program: str) -> bool:
    return shutil.which(program) is not None or os.access(
        f"/usr/lib/wine/{program}", os.X_OK
    )


def installed(package: str) -> bool:
    """Whether a Debian package (package:arch for another architecture's)
    is installed on this machine."""
    result = jobs.ask(
        ["dpkg-query", "-W", "-f=${Status}", package], check=False
    )
    return result.returncode == 0 and "install ok installed" in result.stdout


def install(packages: list[str], log: jobs.Log) -> None:
    """Install the packages with apt, once the package lists are fresh;
    raise Unavailable with apt's own last words when it cannot."""
    global _updated
    if not packages:
        return
    if os.geteuid() != 0:
        raise Unavailable("installing packages needs root")
    if shutil.which("apt-get") is None:
        raise Unavailable("no apt-get")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Wait for another apt to finish rather than fail on its lock.
    wait = ["-o", "DPkg::Lock::Timeout=600"]
    with _lock:
        # A package of another architecture ("libc6-dev:arm64") needs that
        # architecture's package lists: dpkg is told of it first.
        wanted = {p.split(":", 1)[1] for p in packages if ":" in p}
        known = set(
            log.run(
                ["dpkg", "--print-foreign-architectures"],
                capture=True,
                quiet=True,
            ).stdout.split()
        )
        for arch in sorted(wanted - known):
            log.run(["dpkg", "--add-architecture", arch])
            _updated = False
        steps = [] if _updated else [["apt-get", *wait, "update", "-qq"]]
        # Never by removing another package: where a package of another
        # architecture is out of step with this machine's (a security
        # update built for one and not yet the other), apt would make room
        # for it by removing the compilers.
        install = ["apt-get", *wait, "install", "-y", "-qq", "--no-remove"]
        steps.append([*install, *packages])
        for argv in steps:
            result = log.run(argv, env=env, check=False, capture=True)
            if result.returncode != 0:
                raise Unavailable(last_words(log.text() + result.stdout))
            log.write(result.stdout[-2000:])
        _updated = True


def last_words(text: str) -> str:
    lines = [
        line
        for line in text.splitlines()
        if line.strip()
        and not line.startswith("debconf:")
        and "apt-utils" not in line
    ]
    return lines[-1] if lines else "apt-get failed"


def ensure(programs: list[str], log: jobs.Log) -> None:
    """Install the packages of those programs that are missing."""
    missing = {HOST_TOOLS[p] for p in programs if not have(p)}
    if set(programs) == set(HOST_TOOLS):  # everything CI uses
        missing |= {
            package
            for path, package in HOST_FILES.items()
            if not os.path.exists(path)
        }
    if missing:
        log.say("installing " + " ".join(sorted(missing)))
        install(sorted(missing), log)


LATIN1 = "en_US.ISO-8859-1"


def latin1_localedef(*options: str, into: str | None = None) -> list[str]:
    """The command that makes the Latin-1 locale the encoding tests use:
    into the system's locales, or into directory into (for a C library
    told LOCPATH)."""
    target = os.path.join(into, LATIN1) if into else LATIN1
    return ["localedef", *options, "-i", "en_US", "-f", "ISO-8859-1", target]


def locale_ready(log: jobs.Log) -> bool:
    """Make the Latin-1 locale the encoding tests use, where it is
    missing; whether it is there now."""
    listed = log.run(["locale", "-a"], capture=True, check=False, quiet=True)
    if re.search(r"(?im)^en_US\.iso88591$", listed.stdout or ""):
        return True
    result = log.run(latin1_localedef(), check=False)
    return result.returncode == 0


def mirror() -> str:
    """The Debian mirror the host's own apt sources name, so that chroots
    are fetched the same way as the host's packages."""
    directory = "/etc/apt/sources.list.d"
    try:
        names = sorted(os.listdir(directory))
    except FileNotFoundError:
        names = []
    for name in names:
        if not name.endswith(".sources"):
            continue
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            for line in f:
                m = re.match(r"URIs:\s+(\S*/debian)/?\s*$", line)
                if m:
                    return m[1]
    try:
        with open("/etc/apt/sources.list", encoding="utf-8") as f:
            for line in f:
                m = re.match(r"deb\s+(?:\[[^]]*\]\s+)?(\S*/debian)/?\s", line)
                if m:
                    return m[1]
    except FileNotFoundError:
        pass
    return "http://deb.debian.org/debian"


def provide(packages: list[str], log: jobs.Log) -> str | None:
    """Install those of packages that are missing; why they cannot be, or
    None."""
    missing = [p for p in packages if not installed(p)]
    try:
        install(missing, log)
    except Unavailable as exc:
        return f"{' '.join(missing)} cannot be installed: {exc}"
    return None


def lacking(packages: list[str], why: str | None = None) -> str | None:
    """Which of packages are not installed (with why, where provide() said
    why), or None.  Only asks."""
    missing = [p for p in packages if not installed(p)]
    if missing:
        return why or f"{' '.join(missing)} not installed"
    return None


# --- the pinned source tarballs -------------------------------------------


def sources_dir() -> str:
    return os.path.join(files.cache_dir(), "sources")


def fetch(source: table.Source, log: jobs.Log) -> str:
    """The tarball, fetched once into the cache and checked by its
    SHA-256; its path."""
    path = os.path.join(sources_dir(), os.path.basename(source.path))
    if os.path.exists(path) and digest(path) == source.sha256:
        return path
    os.makedirs(sources_dir(), exist_ok=True)
    url = f"{mirror()}/{source.path}"
    log.say(f"fetching {url}")
    with urllib.request.urlopen(url, timeout=300) as response:
        data = response.read()
    found = hashlib.sha256(data).hexdigest()
    if found != source.sha256:
        raise jobs.Failed(
            f"{url} has SHA-256 {found}, not {source.sha256} as the table pins"
        )
    files.write_atomic(path, data)
    return path


def digest(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def install_for_the_steps() -> None:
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
        ensure(sorted(HOST_TOOLS), log)
        install(
            sorted(
                package
                for program, package in compilers.items()
                if not have(program)
            ),
            log,
        )
    except Unavailable as exc:
        print(
            f"--- some packages could not be installed ({exc}): the steps "
            "that need them say so"
        )
    if not locale_ready(log):
        print("--- no Latin-1 locale can be made here: those tests will skip")
