"""Runs in a guest, with no guest booted: the run handed to the guest,
what the guest is given, when it is booted again, and the one-at-a-time
mounts of file systems whose copies clash."""

import pathlib
import threading
import time

import pytest

from matrix import guest, jobs
from powercut import cli, system


@pytest.mark.parametrize(
    "argv",
    [
        ["--kernel", "bullseye"],
        [
            "--kernel=trixie",
            "--fs",
            "btrfs",
            "--saves",
            "recipe,in-place",
            "--recordings",
            "3",
            "--states",
            "7",
            "--step-states",
            "2",
            "--step-saves",
            "in-place",
            "--seed",
            "s",
            "--commit-wait",
            "1.5",
            "--jobs",
            "3",
            "--durable",
            "no-fsync",
            "--check-alone",
            "--readme",
        ],
        ["--kernel", "bookworm", "--save", "tools/power-cut:main"],
        ["--kernel", "bookworm", "--wheel", "/wheels/fsclobber.whl"],
        ["--kernel", "bookworm", "--commit-wait", "0", "--jobs", "0"],
    ],
)
def test_the_guest_runs_the_same_choices(argv: list[str]) -> None:
    """Every choice reaches the run inside; only where it keeps its
    recordings and which interpreter runs the saves differ (the wheel is
    in that interpreter already, and is not where the guest can see it)."""
    given = cli.parse(argv)
    inside = cli.parse([*cli.inner_arguments(given), "/venv/bin/python"])
    mine, theirs = vars(given), vars(inside)
    assert theirs.pop("keep") == "/scratch/power-cut"
    assert theirs.pop("python") == "/venv/bin/python"
    assert theirs.pop("wheel") is None
    for key in ("keep", "python", "wheel"):
        mine.pop(key)
    if given.save:
        assert all(s.startswith("/") for s in inside.save)
        mine.pop("save"), theirs.pop("save")
    assert theirs == mine


@pytest.mark.parametrize(
    "kernel, userspace, accel, disks, cpu",
    [
        ("bookworm", "bookworm", "tcg", 1, False),
        ("bullseye", "bookworm", "tcg", 2, False),
        ("trixie", "bookworm", "kvm", 2, True),
    ],
)
def test_a_guest_boots_its_kernel_with_its_disks(
    kernel: str, userspace: str, accel: str, disks: int, cpu: bool
) -> None:
    images = {s: guest.Image(s) for s in {kernel, userspace}}
    argv = guest.qemu_argv(
        images[kernel],
        images[userspace],
        "/job",
        [guest.Share("/tree")],
        "/job/scratch.img",
        guest.Machine(2, 2048, accel),
    )
    drives = [argv[i + 1] for i, a in enumerate(argv) if a == "-drive"]
    assert drives[0].startswith(f"file={images[userspace].root},")
    assert "snapshot=on" in drives[0]
    if disks == 2:
        assert drives[1].startswith(f"file={images[kernel].root},")
        assert "readonly=on" in drives[1]
    assert drives[-1].startswith("file=/job/scratch.img,")
    assert len(drives) == disks + 1
    assert argv[argv.index("-kernel") + 1] == images[kernel].kernel
    assert ("-cpu" in argv) == cpu
    shares = [argv[i + 1] for i, a in enumerate(argv) if a == "-virtfs"]
    assert shares == [
        "local,path=/job,mount_tag=job,security_model=passthrough",
        "local,path=/tree,mount_tag=s0,security_model=passthrough,readonly=on",
    ]


def test_the_jobs_status_is_the_commands() -> None:
    """The script the guest runs ends with its command's status, not the
    pipe's or the unmount's."""
    script = guest.job_script(
        ["sh", "-c", "exit 3"], {"A": "b c"}, [guest.Share("/t")], True
    )
    assert "mount -t 9p" in script and "s0 /t" in script
    assert "env -i 'A=b c' sh -c 'exit 3'" in script
    assert script.rstrip().endswith("exit $status")


@pytest.mark.parametrize(
    "boots, found",
    [
        # qemu's status, and what the job left: nothing, "started", or
        # "started" and its status.
        ([(0, "7")], 7),
        ([(0, ""), (0, "0")], 0),  # died while booting, then ran
        ([(0, ""), (0, ""), (0, "")], "in each of 3 boots"),
        ([(0, "started")], "without its job's status"),  # not again
        ([(124, "started")], "ran past 60 s"),
    ],
)
def test_a_guest_that_dies_before_its_job_is_booted_again(
    tmp_path: pathlib.Path,
    boots: list[tuple[int, str]],
    found: int | str,
) -> None:
    left = iter(boots)
    booted = []

    def boot_once() -> int:
        returncode, leaves = next(left)
        booted.append(leaves)
        if leaves:
            (tmp_path / "started").touch()
        if leaves not in ("", "started"):
            (tmp_path / "status").write_text(leaves + "\n")
        return returncode

    log = jobs.Log("guest", str(tmp_path))
    try:
        if isinstance(found, int):
            assert guest.until_started(log, str(tmp_path), boot_once, 60) == (
                found
            )
        else:
            with pytest.raises(jobs.Failed, match=found):
                guest.until_started(log, str(tmp_path), boot_once, 60)
    finally:
        log.close()
    assert len(booted) == len(boots)


@pytest.mark.parametrize(
    "clashing, copies, most",
    [
        (True, ["a", "a", "a"], 1),  # one recording's states: one at a time
        (True, ["a", "b", "c"], 3),  # other recordings': side by side
        (False, ["a", "a", "a"], 3),  # where copies do not clash
    ],
)
def test_clashing_copies_are_mounted_one_at_a_time(
    monkeypatch: pytest.MonkeyPatch,
    clashing: bool,
    copies: list[str],
    most: int,
) -> None:
    fs = next(f for f in system.FILE_SYSTEMS if f.copies_clash)
    forgotten: list[str] = []
    monkeypatch.setattr(
        system, "run", lambda argv, check=True: forgotten.append(argv[-1])
    )
    monkeypatch.setattr(system, "CLASHING", {fs.name} if clashing else set())
    inside = 0
    seen = 0
    lock = threading.Lock()
    together = threading.Barrier(len(copies))

    def mount(name: str, device: str) -> None:
        nonlocal inside, seen
        together.wait()
        with system.mounted_alone(fs, name, device):
            with lock:
                inside += 1
                seen = max(seen, inside)
            time.sleep(0.05)
            with lock:
                inside -= 1

    threads = [
        threading.Thread(target=mount, args=(name, f"/dev/loop{i}"))
        for i, name in enumerate(copies)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == most
    expected = (
        [f"/dev/loop{i}" for i in range(len(copies))] if clashing else []
    )
    assert sorted(forgotten) == expected
