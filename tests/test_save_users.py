"""The save against the machine's other users, and its access rules.

One table of cases, each run by root and by an ordinary user (the caller),
in the caller's own directory, a group-shared one (0775) or a sticky one
(1777, as /tmp): files with ACLs, user.* attributes, a foreign group,
set-ID bits or other names, and an attacker (another user, in the same
group) who plants a link or a file, swaps the target for a link, or swaps
the temporary file while the save writes it.  Each case must end as it
expects: the save refused (SaveRefused) with everything as it was, or the
file saved with every access rule it had; and in no case may a file of
anyone's but the attacker change, the new content land anywhere but the
target, or a save return normally without having saved.

The users are scratch ones: ids no account on this machine has, which
the test takes on for a moment (the effective user and groups, as root
can) and whose files go with the test's directory.  ACLs are written as
the kernel stores them (system.posix_acl_access), as setfacl writes them.
"""

import contextlib
import errno
import grp
import os
import pwd
import shutil
import stat
import struct
import tempfile

import pytest

from conftest import reachable_base
from fsclobber_save import SaveRefused, atomic_save

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="other users' files and ids need root"
)

OLD, NEW, THEIRS = b"the old content", b"the caller's new content", b"theirs"


def unused_ids(count):
    """count ids from 61000 up that no account and no group has."""
    ids = []
    candidate = 61000
    while len(ids) < count:
        try:
            pwd.getpwuid(candidate)
        except KeyError:
            try:
                grp.getgrgid(candidate)
            except KeyError:
                ids.append(candidate)
        candidate += 1
    return ids


ALICE, MALLORY, BOB, TEAM, OTHER = unused_ids(5)
# Each user's own group has the user's id; the team is Alice's and
# Mallory's; OTHER has nobody.
GROUPS = {0: [0], ALICE: [ALICE, TEAM], MALLORY: [MALLORY, TEAM]}


@contextlib.contextmanager
def as_user(uid):
    """Act as uid (its own group first, then its others) until the block
    ends, as a process of that user would: the effective ids change,
    and root's own come back afterwards (its real and saved ids stay)."""
    saved = os.geteuid(), os.getegid(), os.getgroups()
    os.seteuid(0)
    os.setgroups(GROUPS[uid])
    os.setegid(GROUPS[uid][0])
    os.seteuid(uid)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setgroups(saved[2])
        os.setegid(saved[1])
        os.seteuid(saved[0])


# POSIX ACLs as the kernel stores them: a version, then (tag, permissions,
# id) entries sorted by tag and id.
ACL_TAGS = {"u": (0x01, 0x02), "g": (0x04, 0x08), "m": (0x10,), "o": (0x20,)}


def acl(text):
    """The stored form of an ACL written as setfacl takes it, such as
    "u::rw,u:1001:r,g::-,m::r,o::-"."""
    entries = []
    for entry in text.split(","):
        tag, qualifier, permissions = entry.split(":")
        bits = sum(b for c, b in zip("rwx", (4, 2, 1)) if c in permissions)
        if qualifier:
            entries.append((ACL_TAGS[tag][1], int(qualifier), bits))
        else:
            entries.append((ACL_TAGS[tag][0], 0xFFFFFFFF, bits))
    packed = [struct.pack("<HHI", t, b, q) for t, q, b in sorted(entries)]
    return struct.pack("<I", 2) + b"".join(packed)


ACCESS, DEFAULT = "system.posix_acl_access", "system.posix_acl_default"


def rules(path):
    """What a name is, and every access rule it has: kind, owner, group,
    mode, ACL, user.* attributes, and a file's content or a link's
    target."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("link", st.st_uid, os.readlink(path))
    attributes = {}
    for name in os.listxattr(path):
        if name == ACCESS or name.startswith("user."):
            attributes[name] = os.getxattr(path, name)
    if stat.S_ISDIR(st.st_mode):
        content = None
    else:
        with open(path, "rb") as f:
            content = f.read()
    return (
        "dir" if content is None else "file",
        st.st_uid,
        st.st_gid,
        stat.S_IMODE(st.st_mode),
        tuple(sorted(attributes.items())),
        content,
    )


def snapshot(base):
    """rules() of every name under base, by its path from there."""
    found = {}
    for top, dirs, files in os.walk(base):
        for name in dirs + files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, base)] = rules(path)
    return found


@pytest.fixture
def world():
    """A directory every user can reach holding a root file others must
    never see changed (victim), and the three directories a save is tried
    in: private (the caller's: chowned by the case), group (root's and the
    team's, 0775) and sticky (root's, 1777)."""
    base = tempfile.mkdtemp(dir=reachable_base())
    try:
        os.chmod(base, 0o755)
        probe = os.path.join(base, "probe")
        with open(probe, "wb"):
            pass
        try:
            os.setxattr(probe, "user.probe", b"1")
            os.setxattr(probe, ACCESS, acl("u::rw,u:1:r,g::-,m::r,o::-"))
        except OSError as exc:
            pytest.skip(f"no user.* attributes or ACLs in {base}: {exc}")
        os.unlink(probe)
        make(os.path.join(base, "victim"), b"victim", 0, 0o644)
        for name, gid, mode in [
            ("private", 0, 0o755),
            ("group", TEAM, 0o775),
            ("sticky", 0, 0o1777),
        ]:
            os.mkdir(os.path.join(base, name))
            os.chown(os.path.join(base, name), 0, gid)
            os.chmod(os.path.join(base, name), mode)
        yield base
    finally:
        shutil.rmtree(base)


def make(path, content, uid, mode, gid=None):
    with open(path, "wb") as f:
        f.write(content)
    os.chown(path, uid, uid if gid is None else gid)
    os.chmod(path, mode)


# --- what is in place before the save (as root, or as the attacker) ------


def old_file(mode=0o640, gid=None, owner=None):
    def setup(target, caller):
        make(target, OLD, caller if owner is None else owner, mode, gid)

    return setup


def with_acl(text):
    def setup(target, caller):
        make(target, OLD, caller, 0o600)
        os.setxattr(target, ACCESS, acl(text))

    return setup


def default_acl_above(target, caller):
    # The file was made before the directory got its default ACL.
    make(target, OLD, caller, 0o600)
    os.setxattr(
        os.path.dirname(target),
        DEFAULT,
        acl(f"u::rwx,g::r-x,g:{TEAM}:rwx,m::rwx,o::r-x"),
    )


def with_xattrs(target, caller):
    make(target, OLD, caller, 0o644)
    os.setxattr(target, "user.origin", b"kept")
    os.setxattr(target, "user.checksum", b"\x00\x01\x02")


def hard_linked(target, caller):
    make(target, OLD, caller, 0o644)
    os.link(target, target + ".other-name")


def nothing(target, caller):
    pass


def planted_link(target, caller):
    with as_user(MALLORY):
        os.symlink(
            os.path.join(os.path.dirname(target), "..", "victim"), target
        )


def attackers_file(target, caller):
    with as_user(MALLORY):
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        os.fchmod(fd, 0o666)
        os.write(fd, THEIRS)
        os.close(fd)


def target_swapped_for_link(target, caller):
    make(target, OLD, caller, 0o640)
    theirs = target + ".theirs"
    with as_user(MALLORY):
        fd = os.open(theirs, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        os.write(fd, THEIRS)
        os.close(fd)
        os.symlink(os.path.basename(theirs), target + ".link")
        with contextlib.suppress(PermissionError):  # refused where sticky
            os.rename(target + ".link", target)


def theirs_ready(target, caller):
    make(target, OLD, caller, 0o640)
    with as_user(MALLORY):
        fd = os.open(target + ".theirs", os.O_WRONLY | os.O_CREAT, 0o644)
        os.write(fd, THEIRS)
        os.close(fd)


def swap_temporary_file(target):
    """What the attacker does while the save writes: put their own file in
    place of the save's temporary file."""
    directory = os.path.dirname(target)
    with as_user(MALLORY):
        for name in os.listdir(directory):
            if name.startswith(".tmp-"):
                with contextlib.suppress(PermissionError):  # where sticky
                    os.rename(
                        target + ".theirs", os.path.join(directory, name)
                    )


# (case, directory, caller, what is there before, the attack during the
# save or None, what must come of it: "kept" or "refused").
CASES = [
    # Access rules, with nobody attacking.
    (
        "named user in ACL",
        "private",
        0,
        with_acl(f"u::rw,u:{BOB}:r,g::-,m::r,o::-"),
        None,
        "kept",
    ),
    (
        "named user in ACL",
        "private",
        ALICE,
        with_acl(f"u::rw,u:{BOB}:r,g::-,m::r,o::-"),
        None,
        "kept",
    ),
    (
        "group the caller is not in",
        "private",
        ALICE,
        old_file(0o640, OTHER),
        None,
        "refused",
    ),
    (
        "same, set-group-ID",
        "private",
        ALICE,
        old_file(0o2640, OTHER),
        None,
        "refused",
    ),
    ("directory's default ACL", "private", 0, default_acl_above, None, "kept"),
    (
        "directory's default ACL",
        "private",
        ALICE,
        default_acl_above,
        None,
        "kept",
    ),
    ("user.* attributes", "private", 0, with_xattrs, None, "kept"),
    ("user.* attributes", "private", ALICE, with_xattrs, None, "kept"),
    ("hard link", "private", 0, hard_linked, None, "refused"),
    ("hard link", "private", ALICE, hard_linked, None, "refused"),
    ("set-user-ID root file", "private", 0, old_file(0o4755), None, "kept"),
    (
        "another user's file",
        "private",
        0,
        old_file(0o640, TEAM, BOB),
        None,
        "kept",
    ),
    (
        "another user's file",
        "private",
        ALICE,
        old_file(0o640, TEAM, BOB),
        None,
        "refused",
    ),
] + [
    # Another user who may write to the directory.
    (attack, where, caller, setup, during, outcome)
    for where in ("sticky", "group")
    for caller in (0, ALICE)
    for attack, setup, during, outcome in [
        ("link planted at a new name", planted_link, None, "refused"),
        ("their own file at the name", attackers_file, None, "refused"),
        (
            "target swapped for a link to their file",
            target_swapped_for_link,
            None,
            "kept" if where == "sticky" else "refused",
        ),
        (
            "temporary file swapped for theirs",
            theirs_ready,
            swap_temporary_file,
            "kept" if where == "sticky" else "refused",
        ),
    ]
]


@pytest.mark.parametrize(
    "directory, caller, setup, during, outcome",
    [case[1:] for case in CASES],
    ids=[f"{c[0]}, {c[1]}, {'root' if c[2] == 0 else 'user'}" for c in CASES],
)
def test_the_save_opens_nothing_to_anyone(
    world, save, monkeypatch, directory, caller, setup, during, outcome
):
    if directory == "private":
        os.chown(os.path.join(world, directory), caller, caller)
    target = os.path.join(world, directory, "target")
    setup(target, caller)
    if during is not None:
        fsync, attacked = os.fsync, []

        def attack_then_fsync(fd):
            if not attacked:
                attacked.append(during(target))
            fsync(fd)

        monkeypatch.setattr(os, "fsync", attack_then_fsync)
    name = os.path.relpath(target, world)
    before = snapshot(world)

    raised = None
    with as_user(caller):
        try:
            save(target, NEW)
        except OSError as exc:
            raised = exc
    after = snapshot(world)

    assert harm(before, after, name, caller, raised) == []
    if outcome == "refused":
        assert isinstance(raised, SaveRefused), raised
        assert after.get(name) == before.get(name)
    else:
        assert raised is None
        assert after[name][-1] == NEW


# What open() gives a new file here (the test directories have no default
# ACL but the case that makes one).
NEW_FILE_MODE = 0o666 & ~os.umask(os.umask(0o022))


def harm(before, after, name, caller, raised):
    """What a save did that no save may do."""
    found = []
    for path, was in before.items():
        if path != name and was[1] != MALLORY and after.get(path) != was:
            found.append(f"{path} changed: {was} -> {after.get(path)}")
    for path, now in after.items():
        if path != name and now[-1] == NEW:
            found.append(f"the new content is in {path} too")
    was, now = before.get(name), after.get(name)
    if now is not None and now[-1] == NEW:
        if was is not None and was[0] == "file" and was[1] != MALLORY:
            if now[:-1] != was[:-1]:
                found.append(f"saved with other rules: {was} -> {now}")
        elif now[1] != caller:
            found.append(f"saved into a file of uid {now[1]}'s")
        elif now[3] != NEW_FILE_MODE:
            found.append(f"saved as a new file, mode {now[3]:o}")
    elif raised is None:
        found.append(f"returned, but {name} holds {now}")
    return found


def test_a_refusal_names_the_path_and_what_it_could_not_keep(world):
    os.chown(os.path.join(world, "private"), ALICE, ALICE)
    target = os.path.join(world, "private", "target")
    old_file(0o640, OTHER)(target, ALICE)
    with as_user(ALICE), pytest.raises(SaveRefused) as info:
        atomic_save(target, NEW)
    assert info.value.errno == errno.EPERM
    assert info.value.filename == target
    assert info.value.strerror == f"cannot keep its group, gid {OTHER}"
