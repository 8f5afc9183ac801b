"""The platform table is read strictly: each bad table is refused with a
message that names the row and the key."""

import tomllib

import pytest

from matrix import derive, table

# A small table that is right, which each case below spoils.
GOOD = """
[suite]
bookworm = "Debian 12"

[arch.amd64]
wheel = "x86_64"
qemu = "x86_64"
native-on = []
manylinux = "2_17"
triplet = "x86_64-linux-gnu"
cpu-family = "x86_64"
endian = "little"

[arch.arm64]
wheel = "aarch64"
qemu = "aarch64"
native-on = []
manylinux = "2_17"
triplet = "aarch64-linux-gnu"
cpu-family = "aarch64"
endian = "little"
cross-compiler = "g++-aarch64-linux-gnu"

[[platform]]
name = "host"
kind = "host"
interpreters = ["3.11", "3.12"]
wheels = ["per-version", "stable-abi"]

[[platform]]
name = "bookworm-arm64"
kind = "chroot"
suite = "bookworm"
arch = "arm64"
interpreters = ["3.11"]
wheels = ["stable-abi"]
packages = ["valgrind"]

[[platform]]
name = "musl-3.13"
kind = "source"
source = "cpython"
libc = "musl"
interpreters = ["3.13"]
wheels = ["per-version"]

[source.cpython]
path = "pool/main/p/python3.13/python3.13_3.13.5.orig.tar.xz"
sha256 = "93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640"
"""


def read(text: str) -> table.Table:
    return table.parse(tomllib.loads(text), host_arch="amd64")


def test_the_good_table_is_read() -> None:
    t = read(GOOD)
    assert [p.name for p in t.platforms] == [
        "host",
        "bookworm-arm64",
        "musl-3.13",
    ]
    assert t.platform("bookworm-arm64").packages == ("valgrind",)
    assert t.platform("musl-3.13").arch.name == "amd64"  # the host's


def test_arch_is_honoured_on_a_source_row() -> None:
    # It was ignored: a musl row for arm64 was read as the host's x86_64.
    t = read(GOOD.replace('libc = "musl"', 'libc = "musl"\narch = "arm64"'))
    musl = t.platform("musl-3.13")
    assert (musl.arch.name, musl.arch.wheel) == ("arm64", "aarch64")
    assert not musl.arch.native
    (build,) = [b for b in derive.builds(t) if b.platform == musl]
    assert build.policy_tag() == "musllinux_1_2_aarch64"


def test_the_optional_keys_of_an_arch_and_a_source_row_are_read() -> None:
    t = read(
        GOOD.replace(
            'endian = "little"\n\n[arch.arm64]',
            'endian = "little"\n'
            'compiler-prefix = "x86_64-pc-linux-gnu"\nmusl-name = "x64"\n\n'
            "[arch.arm64]",
        ).replace('libc = "musl"', 'libc = "musl"\nlibc-source = "cpython"')
    )
    amd64, arm64 = t.arches["amd64"], t.arches["arm64"]
    assert (amd64.compilers, amd64.musl_name) == ("x86_64-pc-linux-gnu", "x64")
    # By default the triplet and the wheel's name.
    assert (arm64.compilers, arm64.musl_name) == (
        "aarch64-linux-gnu",
        "aarch64",
    )
    # The row keeps its own name (a check of libc-source once took it).
    musl = t.platform("musl-3.13")
    assert musl.libc_source == "cpython"


# (what is changed, the text it is changed to, what the message says)
BAD = [
    (
        'packages = ["valgrind"]',
        'pakages = ["valgrind"]',
        "platform bookworm-arm64: unknown key 'pakages' (did you mean "
        "'packages'?)",
    ),
    (
        'suite = "bookworm"\narch = "arm64"\ninterpreters = ["3.11"]',
        'suite = "bookworm"\narch = "arm64"',
        "platform bookworm-arm64: missing key 'interpreters'",
    ),
    (
        'kind = "chroot"',
        'kind = "chrot"',
        "platform bookworm-arm64: kind 'chrot' is not one of host, chroot, "
        "source (did you mean 'chroot'?)",
    ),
    (
        'libc = "musl"',
        'libc = "musl"\narch = "arm46"',
        "platform musl-3.13: arch 'arm46' has no [arch] row",
    ),
    (
        'libc = "musl"',
        'libc = "mulsc"',
        "platform musl-3.13: libc 'mulsc' is not one of glibc, musl",
    ),
    (
        'source = "cpython"',
        'source = "python"',
        "platform musl-3.13: source 'python' has no [source] row",
    ),
    (
        'suite = "bookworm"\narch',
        'suite = "trixie"\narch',
        "platform bookworm-arm64: suite 'trixie' has no name in [suite]",
    ),
    (
        'interpreters = ["3.11", "3.12"]',
        'interpreters = ["3.11", "3.12x"]',
        "platform host: interpreter '3.12x' is not like",
    ),
    (
        'interpreters = ["3.11", "3.12"]',
        'interpreters = "3.11"',
        "platform host: interpreters must be a list of non-empty strings",
    ),
    (
        'wheels = ["stable-abi"]\npackages',
        'wheels = ["stable_abi"]\npackages',
        "platform bookworm-arm64: wheels 'stable_abi' is not one of "
        "per-version, stable-abi, pypy (did you mean 'stable-abi'?)",
    ),
    (
        'kind = "host"',
        'kind = "host"\narch = "amd64"',
        "platform host: unknown key 'arch'",
    ),
    (
        'name = "musl-3.13"',
        'name = "host"',
        "platform host: two rows have this name",
    ),
    (
        'name = "bookworm-arm64"\nkind = "chroot"',
        'name = "bookworm-arm64"\nkind = "host"',
        "platform bookworm-arm64: unknown key 'arch'",
    ),
    (
        'manylinux = "2_17"\ntriplet = "x86_64',
        'manylnux = "2_17"\ntriplet = "x86_64',
        "arch.amd64: unknown key 'manylnux' (did you mean 'manylinux'?)",
    ),
    (
        'cross-compiler = "g++',
        'cross-compiller = "g++',
        "arch.arm64: unknown key 'cross-compiller' (did you mean "
        "'cross-compiler'?)",
    ),
    (
        'endian = "little"\ncross',
        'endian = "middle"\ncross',
        "arch.arm64: endian 'middle' is not one of little, big",
    ),
    (
        'qemu = "aarch64"',
        "",
        "arch.arm64: missing key 'qemu'",
    ),
    (
        'libc = "musl"',
        'libc = "musl"\nlibc-source = "musl"',
        "platform musl-3.13: libc-source 'musl' has no [source] row",
    ),
    (
        'libc = "musl"',
        'libc = "glibc"\nlibc-source = "cpython"',
        "platform musl-3.13: libc-source is for musl only",
    ),
    (
        'sha256 = "93e5',
        'sha256 = "zz',
        "source.cpython: sha256 must be 64 hex digits",
    ),
    (
        '[[platform]]\nname = "host"',
        '[[platfrom]]\nname = "host"',
        "the table: unknown key 'platfrom' (did you mean 'platform'?)",
    ),
]


@pytest.mark.parametrize(
    "old, new, message", BAD, ids=[message for _, _, message in BAD]
)
def test_a_bad_table_is_refused_naming_the_row_and_the_key(
    old: str, new: str, message: str
) -> None:
    assert old in GOOD
    with pytest.raises(table.TableError) as info:
        read(GOOD.replace(old, new, 1))
    assert message in str(info.value)


@pytest.mark.parametrize(
    "old, new, message",
    [
        (
            'interpreters = ["3.11"]\nwheels = ["stable-abi"]',
            'interpreters = ["3.9"]\nwheels = ["stable-abi"]',
            "platform bookworm-arm64: wheels has stable-abi but "
            "interpreters has no CPython 3.10 or newer",
        ),
        (
            'arch = "arm64"',
            'arch = "amd64"',
            "platform bookworm-arm64: host builds the stable-ABI wheel of "
            "amd64 (glibc) already",
        ),
        (
            'wheels = ["per-version"]\n\n[source',
            "wheels = []\n\n[source",
            "platform musl-3.13: no wheel of the table is for 3.13",
        ),
    ],
)
def test_a_table_whose_plan_cannot_be_made_is_refused(
    old: str, new: str, message: str
) -> None:
    assert old in GOOD
    with pytest.raises(table.TableError) as info:
        derive.plan(read(GOOD.replace(old, new, 1)))
    assert message in str(info.value)
