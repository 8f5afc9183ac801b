"""Virtual machines booted with Debian's own kernels: where the suite and
the power-cut harness run on the kernels users have (tools/suite --kernel,
tools/power-cut --kernel).

Each suite of KERNELS has a root image, made once in
$FSCLOBBER_CACHE/guests with mmdebstrap from that suite's archive: its
kernel, initramfs and modules, its Python, a compiler and the file
systems' tools, and the Latin-1 locale the suite's encoding tests use.
Nothing of this machine is in it, and this machine's /dev is never reached:
the image is an ext4 file made from a directory (mkfs.ext4 -d), which a
guest boots from with its writes kept apart (qemu's snapshot), so the
cached image never changes.

A guest boots one image's kernel with another image's userspace when
asked (the harness runs the tools' environment of this machine, whose
C library is bookworm's); the kernel's own image is then its second
disk, and its modules come from there.  What a job needs of this machine
(the tree, an environment) is shared read-only over 9p at the same path;
the job's directory is shared writable and holds the script the guest
runs and the status it ends with; a scratch disk, a sparse file in the
job's directory, is formatted inside the guest for what it writes.  The
guest powers itself off when its job ends; qemu, the only process made
here, is stopped with its group on an interrupt or a timeout.  Hardware
acceleration is used where it boots the kernel (tried once per kernel and
machine, remembered in the cache), software emulation elsewhere.
"""

from __future__ import annotations

import hashlib
import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from . import debian, environments, files, jobs, requirements, table

# The suites whose kernels a guest boots, and the userspace the harness
# runs in (the one whose C library this machine's interpreters link).
KERNELS = ("bullseye", "bookworm", "trixie")
HARNESS_USERSPACE = "bookworm"
PACKAGES = (
    "linux-image-amd64",
    "initramfs-tools",
    "kmod",
    "python3",
    "python3-venv",
    "python3-dev",
    "g++",
    "e2fsprogs",
    "xfsprogs",
    "btrfs-progs",
    "fuse3",
    "util-linux",
    "mount",
    "locales",
    "acl",
    "attr",
    "procps",
)
# Changing how an image is made makes it again.
LAYOUT = 1
ROOT_SIZE = "4G"
SCRATCH_SIZE = 48 * 1024**3  # sparse: only what is written takes room
GUEST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# The guest's first process: the job's share, then the job, then off.
# The kernel's modules come from its own image (the second disk) where
# the root image has none for it.
INIT = r"""#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs tmpfs /run
release=$(uname -r)
if [ ! -d "/lib/modules/$release" ]; then
    mkdir -p /kernel "/lib/modules/$release"
    mount -o ro /dev/vdb /kernel
    mount --bind "/kernel/lib/modules/$release" "/lib/modules/$release"
fi
modprobe -a 9pnet_virtio 9p
mkdir -p /job
mount -t 9p -o trans=virtio,version=9p2000.L,msize=1048576 job /job
sh /job/job.sh
echo $? > /job/status
sync
echo o > /proc/sysrq-trigger
sleep 60
"""

# What an image records of its Python, for pip's choice of files.
MARKERS = (
    "import json, os, platform, sys; "
    "print(json.dumps({"
    "'implementation_name': sys.implementation.name, "
    "'implementation_version': platform.python_version(), "
    "'os_name': os.name, "
    "'platform_machine': platform.machine(), "
    "'platform_python_implementation': platform.python_implementation(), "
    "'platform_system': platform.system(), "
    "'python_full_version': platform.python_version(), "
    "'python_version': '%d.%d' % sys.version_info[:2], "
    "'sys_platform': sys.platform}))"
)


def suite_name(suite: str) -> str:
    """How the report names a suite: "Debian 11 (bullseye)"."""
    return f"{table.load().suites.get(suite, suite)} ({suite})"


@dataclass(frozen=True)
class Share:
    """A directory of this machine's, seen by the guest at the same
    path."""

    path: str
    writable: bool = False


class Image:
    """A suite's root image and its kernel, made once in the cache."""

    def __init__(self, suite: str) -> None:
        if suite not in KERNELS:
            raise jobs.Failed(
                f"no guest of {suite}; the suites are {', '.join(KERNELS)}"
            )
        self.suite = suite
        self.top = os.path.join(files.cache_dir(), "guests", suite)
        self.root = os.path.join(self.top, "root.img")
        self.kernel = os.path.join(self.top, "vmlinuz")
        self.initrd = os.path.join(self.top, "initrd.img")
        self.info = os.path.join(self.top, "info.json")
        self.stamp = self.top + ".ready"

    def stamp_text(self) -> str:
        return (
            f"suite={self.suite} mirror={debian.mirror()}\n"
            f"packages={' '.join(PACKAGES)}\nlayout={LAYOUT}\n"
            f"init={INIT}\n"
        )

    def made(self) -> bool:
        return files.read(self.stamp) == self.stamp_text() and all(
            os.path.isfile(p)
            for p in (self.root, self.kernel, self.initrd, self.info)
        )

    def facts(self) -> dict[str, object]:
        """The kernel's release and the Python's marker values."""
        with open(self.info, encoding="utf-8") as f:
            found: dict[str, object] = json.load(f)
        return found

    @property
    def release(self) -> str:
        return str(self.facts()["release"])

    @property
    def markers(self) -> dict[str, str]:
        markers = self.facts()["markers"]
        assert isinstance(markers, dict)
        return {str(k): str(v) for k, v in markers.items()}

    def make(self, log: jobs.Log) -> None:
        """Make the image unless it is made, under a lock of its own."""
        if self.made():
            return
        os.makedirs(os.path.dirname(self.top), exist_ok=True)
        with files.locked(self.top + ".lock"):
            if self.made():
                return
            debian.install(missing_host_packages(), log)
            log.say(
                f"the root image of {suite_name(self.suite)} at {self.top}"
            )
            files.remove_tree(self.top)
            os.makedirs(self.top)
            work = tempfile.mkdtemp(prefix="tree-", dir=self.top)
            try:
                self._make(work, log)
            finally:
                files.remove_tree(work)
            files.write_atomic(self.stamp, self.stamp_text())

    def _make(self, tree: str, log: jobs.Log) -> None:
        init = os.path.join(self.top, "init")
        files.write_atomic(init, INIT, 0o755)
        # In a mount namespace of its own: what it mounts in the tree
        # goes with it, whatever happens.
        log.run(
            [
                "unshare",
                "--mount",
                "--propagation",
                "private",
                "mmdebstrap",
                "--variant=minbase",
                "--include=" + ",".join(PACKAGES),
                '--aptopt=Acquire::Check-Valid-Until "false"',
                f"--customize-hook=upload {init} /sbin/fsclobber-guest",
                '--customize-hook=chmod 755 "$1/sbin/fsclobber-guest"',
                '--customize-hook=chroot "$1" '
                + shlex.join(debian.latin1_localedef()),
                # No package lists or archives: they are not needed inside.
                '--customize-hook=rm -rf "$1"/var/lib/apt/lists/* '
                '"$1"/var/cache/apt/archives/*.deb',
                self.suite,
                tree,
                debian.mirror(),
            ],
            quiet=True,
        )
        boot = os.path.join(tree, "boot")
        names = sorted(os.listdir(boot))
        kernels = [n for n in names if n.startswith("vmlinuz-")]
        if len(kernels) != 1:
            raise jobs.Failed(f"{self.suite}: kernels in /boot: {names}")
        release = kernels[0].removeprefix("vmlinuz-")
        shutil.copy(os.path.join(boot, kernels[0]), self.kernel)
        shutil.copy(os.path.join(boot, f"initrd.img-{release}"), self.initrd)
        markers = log.run(
            ["chroot", tree, "python3", "-c", MARKERS], capture=True
        ).stdout
        log.run(
            [
                "mkfs.ext4",
                "-q",
                "-F",
                "-L",
                self.suite,
                "-d",
                tree,
                self.root,
                ROOT_SIZE,
            ],
            quiet=True,
        )
        files.write_atomic(
            self.info,
            json.dumps(
                {"release": release, "markers": json.loads(markers)}, indent=1
            ),
        )


def missing_host_packages() -> list[str]:
    wanted = ("mmdebstrap", "qemu-system-x86_64", "mkfs.ext4")
    return [debian.HOST_TOOLS[p] for p in wanted if not debian.have(p)]


def cannot() -> str | None:
    """Why guests cannot run here, or None."""
    if os.geteuid() != 0:
        return "guests need root (their images are made with mmdebstrap)"
    if platform.machine() != "x86_64":
        return f"guests are x86_64 machines; this one is {platform.machine()}"
    return None


# --- booting ---------------------------------------------------------------


@dataclass(frozen=True)
class Machine:
    """What a guest gets: its CPUs, its memory, and how it is run."""

    cpus: int
    memory: int  # MiB
    accel: str  # "kvm" or "tcg"

    def describe(self) -> str:
        how = (
            "hardware acceleration (KVM)"
            if self.accel == "kvm"
            else "software emulation (TCG)"
        )
        return f"{how}, {self.cpus} CPUs, {self.memory} MiB"


def qemu_argv(
    kernel: Image,
    userspace: Image,
    job: str,
    shares: Sequence[Share],
    scratch: str | None,
    machine: Machine,
) -> list[str]:
    argv = [
        "qemu-system-x86_64",
        "-nodefaults",
        "-no-user-config",
        "-no-reboot",
        "-display",
        "none",
        "-serial",
        "stdio",
        "-machine",
        "q35",
        "-accel",
        machine.accel,
        "-smp",
        str(machine.cpus),
        "-m",
        str(machine.memory),
        "-kernel",
        kernel.kernel,
        "-initrd",
        kernel.initrd,
        "-append",
        "console=ttyS0 root=/dev/vda rw quiet loglevel=1 panic=-1 "
        "init=/sbin/fsclobber-guest",
        "-drive",
        f"file={userspace.root},if=virtio,format=raw,snapshot=on",
    ]
    if machine.accel == "kvm":
        argv += ["-cpu", "host"]
    if kernel is not userspace:
        # Its modules, which the first process mounts from here.
        argv += [
            "-drive",
            f"file={kernel.root},if=virtio,format=raw,readonly=on",
        ]
    if scratch:
        argv += [
            "-drive",
            f"file={scratch},if=virtio,format=raw,cache=unsafe",
        ]
    argv += virtfs("job", job, writable=True)
    for i, share in enumerate(shares):
        argv += virtfs(f"s{i}", share.path, writable=share.writable)
    return argv


def virtfs(tag: str, path: str, *, writable: bool) -> list[str]:
    opts = f"local,path={path},mount_tag={tag},security_model=passthrough"
    return ["-virtfs", opts + ("" if writable else ",readonly=on")]


def job_script(
    argv: Sequence[str],
    env: dict[str, str],
    shares: Sequence[Share],
    scratch: bool,
) -> str:
    """What the guest runs: its shares and scratch disk mounted, then the
    command in a clean environment."""
    lines = [
        # From here on, a guest that ends without a status is not booted
        # again: the job has begun.
        ": > /job/started",
        "set -eu",
        'echo "--- guest: Linux $(uname -r)"',
        # What the jobs use that a kernel may have as modules: FUSE, loop
        # devices, and each file system the harness makes.
        "modprobe -a fuse loop ext4 xfs btrfs",
    ]
    for i, share in enumerate(shares):
        mode = "rw" if share.writable else "ro"
        lines += [
            f"mkdir -p {shlex.quote(share.path)}",
            "mount -t 9p -o trans=virtio,version=9p2000.L,msize=1048576,"
            f"{mode} s{i} {shlex.quote(share.path)}",
        ]
    if scratch:
        lines += [
            # The last disk (after the root, and the kernel's image).
            "disk=$(ls /dev/vd? | tail -n 1)",
            'mkfs.ext4 -q -F -E lazy_itable_init=1 "$disk"',
            "mkdir -p /scratch",
            'mount "$disk" /scratch',
            "mkdir -m 1777 /scratch/tmp",
        ]
    start = ["env", "-i", *(f"{k}={v}" for k, v in env.items())]
    # Through a pipe: the console is a terminal, and the job's output is
    # for a log.
    lines += [
        "set +e",
        f"({shlex.join([*start, *argv])} < /dev/null; echo $? > /tmp/.status)"
        " 2>&1 | cat",
        "status=$(cat /tmp/.status)",
    ]
    if scratch:
        lines.append("cd / && umount /scratch")
    lines.append("exit $status")
    return "\n".join(lines) + "\n"


def machine_for(kernel: Image, userspace: Image, log: jobs.Log) -> Machine:
    """The CPUs and memory a guest gets here (this process's CPUs, up to
    8; 1 GiB and 768 MiB a CPU, up to half of what is free), and the
    acceleration that boots its kernel."""
    cpus = min(jobs.cpus(), 8)
    free = available_memory() // 2
    memory = max(1024, min(1024 + 768 * cpus, free))
    return Machine(cpus, memory, acceleration(kernel, userspace, log))


def available_memory() -> int:
    """MiB of memory free for use here."""
    with open("/proc/meminfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 2048


# How long a guest with hardware acceleration may take to run a job of
# one echo; one that boots takes 2 to 5 s.
KVM_TRIAL = 60


def acceleration(kernel: Image, userspace: Image, log: jobs.Log) -> str:
    """ "kvm" where hardware acceleration boots this kernel here (tried
    once, remembered by the kernel's release and this machine's), else
    "tcg"."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg"
    key = f"{kernel.release} on {platform.release()}"
    remembered = os.path.join(files.cache_dir(), "guests", "acceleration")
    known = json.loads(files.read(remembered) or "{}")
    if key in known:
        return str(known[key])
    trial = Machine(1, 1024, "kvm")
    with tempfile.TemporaryDirectory(prefix="fsclobber-kvm-") as job:
        files.write_atomic(
            os.path.join(job, "job.sh"),
            job_script(["true"], {}, [], False),
        )
        result = log.run(
            [
                "timeout",
                "--kill-after=5",
                str(KVM_TRIAL),
                *qemu_argv(kernel, userspace, job, [], None, trial),
            ],
            check=False,
            both=True,
            timeout=KVM_TRIAL + 30,
            quiet=True,
        )
        booted = files.read(os.path.join(job, "status")) == "0\n"
    chosen = "kvm" if booted else "tcg"
    log.say(
        f"--- hardware acceleration {'boots' if booted else 'does not boot'} "
        f"Linux {kernel.release} here"
        + ("" if booted else f" ({last_words(result)}); software emulation")
    )
    known[key] = chosen
    files.write_atomic(remembered, json.dumps(known, indent=1))
    return chosen


def last_words(result: subprocess.CompletedProcess[str]) -> str:
    said = [
        line
        for line in (result.stdout + result.stderr).splitlines()
        if line.strip()
    ]
    if result.returncode == 124:
        return f"no job ran in {KVM_TRIAL} s"
    return said[-1] if said else f"qemu exited with {result.returncode}"


def job_directory(prefix: str) -> str:
    """A new directory for one guest's job, in the cache: it holds the
    guest's scratch disk, a sparse file that grows by gigabytes, which
    has no place in a /tmp that may be a tmpfs."""
    parent = os.path.join(files.cache_dir(), "guests", "jobs")
    os.makedirs(parent, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=parent)


def boot(
    log: jobs.Log,
    *,
    kernel: str,
    userspace: str,
    argv: Sequence[str],
    env: dict[str, str],
    shares: Sequence[Share] = (),
    scratch: bool = False,
    timeout: float,
) -> int:
    """Run argv in a guest booted with the kernel of suite kernel and the
    root image of suite userspace, its output on this log; its exit
    status.  Fails if the guest ends without one (it crashed, or ran past
    timeout seconds)."""
    debian.install(missing_host_packages(), log)
    images = {s: Image(s) for s in {kernel, userspace}}
    for image in images.values():
        image.make(log)
    k, u = images[kernel], images[userspace]
    machine = machine_for(k, u, log)
    log.say(
        f"--- a guest of {suite_name(userspace)} booted with the kernel of "
        f"{suite_name(kernel)}, Linux {k.release}, under "
        f"{machine.describe()}"
    )
    for share in shares:
        if not os.path.isdir(share.path):
            raise jobs.Failed(f"cannot share {share.path}: not a directory")
    # One inside another is there already.
    shares = [
        s
        for s in shares
        if not any(
            o.path != s.path and s.path.startswith(o.path.rstrip("/") + "/")
            for o in shares
        )
    ]
    job = job_directory("job-")
    try:
        disk = None
        if scratch:
            disk = os.path.join(job, "scratch.img")
            with open(disk, "wb") as f:
                f.truncate(SCRATCH_SIZE)
        files.write_atomic(
            os.path.join(job, "job.sh"),
            job_script(argv, env, shares, scratch),
        )
        argv = [
            "timeout",
            "--kill-after=10",
            str(int(timeout)),
            *qemu_argv(k, u, job, shares, disk, machine),
        ]
        return until_started(
            log, job, lambda: log.run(argv, check=False).returncode, timeout
        )
    finally:
        files.remove_tree(job)


# Software emulation now and then crashes a kernel as it boots (an int3
# trap in code being patched, seen with 6.12's under TCG), before anything
# of the job has run: such a guest is booted again, this many times in all.
BOOTS = 3


def until_started(
    log: jobs.Log, job: str, boot_once: Callable[[], int], timeout: float
) -> int:
    """The exit status of the job in the directory job, from the first of
    BOOTS boots (boot_once(): qemu's exit status) in which the job
    started; fails if one ended without the job's status after it had
    started, or ran past timeout seconds."""
    for attempt in range(1, BOOTS + 1):
        returncode = boot_once()
        status = files.read(os.path.join(job, "status"))
        if status is not None and re.fullmatch(r"\d+\n", status):
            return int(status)
        if returncode in (124, 137):
            raise jobs.Failed(f"the guest ran past {int(timeout)} s")
        if os.path.exists(os.path.join(job, "started")):
            raise jobs.Failed(
                "the guest ended without its job's status (qemu exited "
                f"with {returncode})"
            )
        log.say(
            "--- the guest died before its job started (qemu exited with "
            f"{returncode}), in boot {attempt} of {BOOTS}"
        )
    raise jobs.Failed(
        f"the guest died before its job started, in each of {BOOTS} boots"
    )


# --- the suite in a guest --------------------------------------------------

# How long the suite in a guest may take: about 140 s under software
# emulation, with the module built inside.
SUITE_TIMEOUT = 3600
# pip's choice of files for a guest's Python: every suite's C library is
# newer than manylinux2014's.
WHEEL_PLATFORMS = tuple(
    f"manylinux_2_{minor}_x86_64" for minor in range(17, 4, -1)
) + ("linux_x86_64",)


def wheelhouse(image: Image, log: jobs.Log) -> str:
    """The pinned files the suite and the module's build take on the
    image's Python (the test and build locks, for its marker values),
    fetched here once into the cache: the guest has no network."""
    markers = image.markers
    pins = environments.pins("test", markers) + environments.pins(
        "build", markers
    )
    digest = hashlib.sha256("\n".join(pins).encode()).hexdigest()[:12]
    house = os.path.join(image.top, f"wheelhouse-{digest}")
    if os.path.isdir(house):
        return house
    with files.locked(house + ".lock"):
        if os.path.isdir(house):
            return house
        new = tempfile.mkdtemp(prefix="new-", dir=image.top)
        lock = os.path.join(new, "pins.txt")
        files.write_atomic(lock, "\n".join(pins) + "\n")
        version = markers["python_version"]
        platforms = [a for p in WHEEL_PLATFORMS for a in ("--platform", p)]
        log.run(
            [
                sys.executable,
                "-m",
                "pip",
                "download",
                "-q",
                "--disable-pip-version-check",
                "--only-binary=:all:",
                "--python-version",
                version,
                "--implementation",
                "cp",
                *platforms,
                "-d",
                new,
                *requirements.pinned_install(lock),
            ]
        )
        os.rename(new, house)
    return house


def tree_copy(into: str, log: jobs.Log) -> None:
    """The tree's files as a clone has them (git's tracked files, as they
    are now), copied into into."""
    listed = log.run(
        ["git", "-C", table.ROOT, "ls-files", "-z"], capture=True, quiet=True
    ).stdout
    for name in filter(None, listed.split("\0")):
        source = os.path.join(table.ROOT, name)
        if not os.path.lexists(source):
            continue  # removed, not yet committed
        target = os.path.join(into, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def suite(
    log: jobs.Log, suite_: str, command: str, wheel: str | None = None
) -> int:
    """The README's test command (command) in a guest of the suite, with
    its own Python and kernel, in a fresh virtual environment, from a
    copy of the tree: building the module there, or, given wheel,
    installing that instead of the tree; its exit status."""
    image = Image(suite_)
    image.make(log)
    house = wheelhouse(image, log)
    share = job_directory("suite-")
    try:
        tree_copy(os.path.join(share, "tree"), log)
        if wheel:
            shutil.copy(wheel, share)
            installed = os.path.join(share, os.path.basename(wheel))
            command = command.replace(" . ", f" {shlex.quote(installed)} ")
        script = "\n".join(
            [
                "set -eu",
                f"cp -a {shlex.quote(share)}/tree /scratch/tree",
                "python3 -m venv /scratch/venv",
                "cd /scratch/tree",
                f"exec bash -c {shlex.quote(command)}",
            ]
        )
        env = {
            "PATH": "/scratch/venv/bin:" + GUEST_PATH,
            "VIRTUAL_ENV": "/scratch/venv",
            "HOME": "/root",
            "LANG": "C.UTF-8",
            "TMPDIR": "/scratch/tmp",
            "PIP_NO_INDEX": "1",
            "PIP_FIND_LINKS": house,
            "PIP_DISABLE_PIP_VERSION_CHECK": "1",
            "PIP_NO_INPUT": "1",
            "PIP_ROOT_USER_ACTION": "ignore",
        }
        return boot(
            log,
            kernel=suite_,
            userspace=suite_,
            argv=["bash", "-c", script],
            env=env,
            shares=[Share(share), Share(house)],
            scratch=True,
            timeout=SUITE_TIMEOUT,
        )
    finally:
        files.remove_tree(share)
