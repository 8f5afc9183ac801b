"""The plan of the real table: the builds and release files it promises
agree with the README and with the release files of 1.3.0, pip's choices
are pip's, --only prepares only what the named builds need, and CI's
steps and jobs agree."""

import pathlib
import subprocess
from collections.abc import Sequence

import pytest
from packaging.utils import parse_wheel_filename

from matrix import ci, derive, docs, graph, jobs, machine, table
from matrix.places.base import Place, Traits

T = table.load(host_arch="amd64")
PLAN = derive.plan(T)

# Every wheel of the 1.3.0 release, as tools/wheels named it but for the
# version, and those that came after: free-threaded and musl, for 64-bit
# Arm (1.4.0) and then for the five other architectures (1.5.0).
RELEASE_1_3_0 = """
cp310-abi3-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
cp310-cp310-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
cp311-abi3-manylinux1_i686.manylinux_2_5_i686
cp311-abi3-manylinux2014_aarch64.manylinux_2_17_aarch64
cp311-abi3-manylinux2014_armv7l.manylinux_2_17_armv7l
cp311-abi3-manylinux2014_ppc64le.manylinux_2_17_ppc64le
cp311-abi3-manylinux2014_s390x.manylinux_2_17_s390x
cp311-cp311-manylinux1_i686.manylinux_2_5_i686
cp311-cp311-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
cp311-cp311-manylinux2014_aarch64.manylinux_2_17_aarch64
cp312-cp312-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
cp313-abi3-manylinux_2_31_riscv64
cp313-abi3-musllinux_1_2_x86_64
cp313-cp313-manylinux1_i686.manylinux_2_5_i686
cp313-cp313-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
cp313-cp313-manylinux2014_aarch64.manylinux_2_17_aarch64
cp313-cp313-musllinux_1_2_x86_64
cp313-cp313t-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
cp314-cp314-manylinux1_i686.manylinux_2_5_i686
cp314-cp314-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
cp314-cp314-manylinux2014_aarch64.manylinux_2_17_aarch64
cp315-cp315-manylinux1_i686.manylinux_2_5_i686
cp315-cp315-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
cp315-cp315-manylinux2014_aarch64.manylinux_2_17_aarch64
cp38-cp38-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
cp39-cp39-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
cp39-cp39-manylinux2014_aarch64.manylinux_2_17_aarch64
pp311-pypy311_pp73-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
pp311-pypy311_pp73-manylinux2014_aarch64.manylinux_2_17_aarch64
pp311-pypy311_pp80-manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64
pp311-pypy311_pp80-manylinux2014_aarch64.manylinux_2_17_aarch64
"""
SINCE = """
cp313-cp313t-manylinux2014_aarch64.manylinux_2_17_aarch64
cp313-cp313-musllinux_1_2_aarch64
cp313-abi3-musllinux_1_2_aarch64
cp313-cp313t-manylinux1_i686.manylinux_2_5_i686
cp313-cp313-musllinux_1_2_i686
cp313-abi3-musllinux_1_2_i686
cp313-cp313t-manylinux2014_armv7l.manylinux_2_17_armv7l
cp313-cp313-musllinux_1_2_armv7l
cp313-abi3-musllinux_1_2_armv7l
cp313-cp313t-manylinux2014_ppc64le.manylinux_2_17_ppc64le
cp313-cp313-musllinux_1_2_ppc64le
cp313-abi3-musllinux_1_2_ppc64le
cp313-cp313t-manylinux2014_s390x.manylinux_2_17_s390x
cp313-cp313-musllinux_1_2_s390x
cp313-abi3-musllinux_1_2_s390x
cp313-cp313t-manylinux_2_31_riscv64
cp313-cp313-musllinux_1_2_riscv64
cp313-abi3-musllinux_1_2_riscv64
"""


def test_the_readme_says_what_the_plan_builds_and_gives() -> None:
    assert (
        docs.problems(docs.read(docs.README), docs.read(docs.RELEASES), T)
        == []
    )


def test_every_label_names_one_build() -> None:
    labels = [b.label for b in PLAN.builds]
    assert len(labels) == len(set(labels))
    assert all(PLAN.build(label).label == label for label in labels)


def asked(platform: str, token: str) -> derive.Tester:
    return derive.Tester(T.platform(platform), token)


# (platform, interpreter, the build whose wheel pip takes, or None: no
# wheel, the sdist).  Interpreters the table does not name are asked
# about on a platform of their architecture.
CHOICES = [
    ("host", "3.11", "host:3.11"),
    ("host", "3.8", "host:3.8"),
    ("sid-amd64", "3.15", "sid-amd64:3.15"),
    ("sid-armhf", "3.13", "bookworm-armhf:3.11:abi3"),
    ("sid-arm64", "3.12", "bookworm-arm64:3.11:abi3"),
    ("sid-arm64", "3.10", None),  # cp311-abi3 is not for 3.10
    ("sid-riscv64", "3.12", None),  # nor cp313-abi3 for 3.12
    ("sid-i386", "3.9", None),
    ("cpython-3.13t", "3.13t", "cpython-3.13t:3.13t"),
    ("cpython-3.13t", "3.15t", None),  # no abi3 for a free-threaded build
    ("musl-3.13", "3.14", "musl-3.13:3.13:abi3"),
    ("musl-3.13", "3.12", None),
    ("trixie-amd64", "pypy3", "trixie-amd64:pypy3"),
    ("sid-amd64", "pypy3", "sid-amd64:pypy3"),
]


@pytest.mark.parametrize("platform, token, wheel", CHOICES)
def test_pip_would_take_the_wheel_the_plan_says(
    platform: str, token: str, wheel: str | None
) -> None:
    chosen = PLAN.chosen(asked(platform, token))
    assert (chosen.label if chosen else None) == wheel


def test_an_interpreter_tests_its_own_wheel_then_the_stable_abi_one() -> None:
    assert [b.label for b in PLAN.for_tester(asked("sid-i386", "3.14"))] == [
        "sid-i386:3.14",
        "bookworm-i386:3.11:abi3",
    ]
    free = PLAN.for_tester(asked("cpython-3.13t", "3.13t"))
    assert [b.label for b in free] == ["cpython-3.13t:3.13t"]


def test_the_release_files_are_those_of_1_3_0_and_those_since() -> None:
    # The plan promises, for each build, its wheel's interpreter and ABI
    # tags, architecture and C library: 1.3.0's files and those since, each
    # one build's.
    names = [
        f"fsclobber-1.4.1-{line}.whl"
        for line in (RELEASE_1_3_0 + SINCE).split()
    ]
    unmatched = list(PLAN.builds)
    for name in names:
        tags = parse_wheel_filename(name)[3]
        matches = [b for b in unmatched if b.matches(tags)]
        assert matches, f"no build of the plan gives {name}"
        unmatched.remove(matches[0])
    assert unmatched == []


def test_a_wheel_file_is_ranked_as_the_plan_ranks_its_build() -> None:
    # tools/test-wheels picks the wheel files an interpreter tests with the
    # same ranker as the plan: for each CPython, the files it takes are the
    # files of the builds the plan gives it.
    names = [
        f"fsclobber-1.4.1-{line}.whl"
        for line in (RELEASE_1_3_0 + SINCE).split()
    ]
    for tester in PLAN.testers:
        if table.is_pypy(tester.token):
            continue
        by_file = {
            n
            for n in names
            if tester.rank(parse_wheel_filename(n)[3]) is not None
        }
        by_plan = {
            n
            for n in names
            for b in PLAN.wheels_for(tester)
            if b.matches(parse_wheel_filename(n)[3])
        }
        assert by_file == by_plan and by_file, tester.label


# --- --only ------------------------------------------------------------


def test_only_plans_the_named_builds_and_their_platforms_alone() -> None:
    only = PLAN.only(["host:3.11", "bookworm-armhf:3.11:abi3"])
    assert [b.label for b in only.builds] == [
        "host:3.11",
        "bookworm-armhf:3.11:abi3",
    ]
    assert [p.name for p in only.platforms()] == ["host", "bookworm-armhf"]
    assert only.testers == ()


def test_only_refuses_a_build_the_table_does_not_have() -> None:
    with pytest.raises(table.TableError, match="no build host:3.7 in"):
        PLAN.only(["host:3.11", "host:3.7"])


class Fake(Place):
    """A place that makes nothing and runs nothing, and counts how often
    it is asked whether it can be used."""

    asked: list[str] = []

    def __init__(self, platform: table.Platform) -> None:
        super().__init__(platform)
        self.traits = Traits(
            speed=0,
            made_by_job=platform.kind != "host",
            runs_here=platform.kind != "chroot",
        )

    def prepare(self, log: jobs.Log) -> None:
        pass

    def cannot(self) -> str | None:
        Fake.asked.append(self.name)
        return None

    def command(self, token: str) -> str:
        return f"/fake/{self.name}/python{token}"

    def environments(self) -> str:
        return "/fake/environments"

    def provenance(self, token: str, log: jobs.Log) -> dict[str, str]:
        raise AssertionError("nothing is built here")

    def root(self) -> str:
        return "/fake"

    def path(self, inner: str) -> str:
        return "/fake" + inner

    def run(
        self,
        log: jobs.Log,
        argv: Sequence[str],
        **kwargs: object,
    ) -> subprocess.CompletedProcess[str]:
        raise AssertionError(f"ran {argv} in {self.name}")


@pytest.fixture
def fake_places(monkeypatch: pytest.MonkeyPatch) -> list[str]:
    Fake.asked = []
    monkeypatch.setattr(
        machine, "place_of", lambda platform, t: Fake(platform)
    )
    return Fake.asked


def test_only_probes_and_makes_no_place_but_the_builds(
    fake_places: list[str],
) -> None:
    m = machine.Matrix.of(T, PLAN.only(["host:3.11"]))
    assert fake_places == ["host"]
    assert m.place_jobs == {}
    assert [(b.label, i.command) for b, i, _ in m.builds] == [
        ("host:3.11", "/fake/host/python3.11")
    ]


def test_a_cross_build_is_run_by_the_hosts_cpython_of_its_version(
    fake_places: list[str],
) -> None:
    # Its place is the sysroot; the host's interpreter runs the build.
    m = machine.Matrix.of(T, PLAN.only(["bookworm-armhf:3.11:abi3"]))
    assert fake_places == ["host", "bookworm-armhf"]
    ((b, builder, target),) = m.builds
    assert b.cross
    assert (builder.where, builder.token) == ("host", "3.11")
    assert (target.where, target.token) == ("bookworm-armhf", "3.11")


@pytest.mark.parametrize(
    "label, cross",
    [
        ("bookworm-arm64:3.11", True),
        ("sid-arm64:3.13", True),
        ("trixie-riscv64:3.13:abi3", True),
        # No CPython 3.14 on this machine to run the build, nor any PyPy.
        ("sid-arm64:3.14", False),
        ("trixie-arm64:pypy3", False),
        # Run natively: built where it runs.
        ("bookworm-i386:3.11", False),
        ("host:3.11", False),
    ],
)
def test_wheels_for_emulated_architectures_are_cross_compiled(
    label: str, cross: bool
) -> None:
    assert PLAN.build(label).cross is cross


# --- CI ----------------------------------------------------------------


def ci_graph(
    tmp_path: pathlib.Path,
    given: bool = False,
    only: frozenset[str] = frozenset(),
) -> tuple[list[graph.Job], dict[graph.Job, str]]:
    m = machine.Matrix.of(T, PLAN)
    (m.default,) = [  # not asked: no process
        i for i in m.found if (i.where, i.token) == ("host", "3.11")
    ]
    run = graph.Run(str(tmp_path), str(tmp_path / "out"), m, given=given)
    return graph.build(run, ci.STEPS, ci.selected(set(only)))


def test_every_ci_job_waits_only_for_steps_its_step_needs(
    tmp_path: pathlib.Path, fake_places: list[str]
) -> None:
    made, owner = ci_graph(tmp_path)
    assert {owner[j] for j in made} == {s.name for s in ci.STEPS} - {
        "packages"
    }
    # Each job is named after its step.
    assert [j.name for j in made if not j.name.startswith(owner[j])] == []
    # The suite runs once per wheel each interpreter takes, and again
    # under the debug allocator against each native CPython's own wheel.
    suite_runs = [j for j in made if j.name.startswith("tests: the suite")]
    debug_allocator = [j for j in suite_runs if "PYTHONMALLOC" in j.name]
    assert len(suite_runs) - len(debug_allocator) == len(PLAN.runs)


def test_a_step_that_does_not_say_what_it_needs_is_refused(
    tmp_path: pathlib.Path,
    fake_places: list[str],
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    registry = [
        s if s.name != "tests" else graph.Step(s.name, s.text, s.builder, ())
        for s in ci.STEPS
    ]
    monkeypatch.setattr(ci, "STEPS", registry)
    with pytest.raises(
        RuntimeError, match=r"step tests reads what step wheels made"
    ):
        ci_graph(tmp_path)


def test_the_step_list_is_the_registry() -> None:
    listed = ci.step_list().splitlines()
    assert [line.split(":")[0].split(". ")[1] for line in listed] == [
        s.name for s in ci.STEPS
    ]


def release_dir(path: pathlib.Path, names: list[str], listed: int) -> None:
    """A release directory of empty wheels, its BUILDINFO listing the
    first `listed` of them as they are."""
    path.mkdir()
    lines = []
    for i, name in enumerate(names):
        (path / name).write_bytes(b"")
        if i < listed:
            lines.append(f'["{name}"]\nsha256 = "{EMPTY_SHA256}"\n')
    (path / "BUILDINFO").write_text("\n".join(lines))


EMPTY_SHA256 = (
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
)
WHEELS = [
    f"fsclobber-1.4.1-{line}.whl" for line in (RELEASE_1_3_0 + SINCE).split()
]


def test_given_wheels_are_tested_as_the_built_ones_and_nothing_is_built(
    tmp_path: pathlib.Path, fake_places: list[str]
) -> None:
    # tools/test-wheels is the tests step, given a release directory: the
    # same suite runs as when CI builds those wheels, and no build.
    release_dir(tmp_path / "out", WHEELS, len(WHEELS))
    built, _ = ci_graph(tmp_path, only=frozenset({"tests"}))
    given, _ = ci_graph(tmp_path, given=True, only=frozenset({"tests"}))

    # (A PyPy is given both PyPy wheels of its architecture: which one is
    # its own shows when it is tested.)
    def suite_runs(made: list[graph.Job]) -> set[str]:
        return {
            j.name.split(", against ")[0]
            for j in made
            if j.name.startswith("tests: the suite")
        }

    assert suite_runs(given) == suite_runs(built) != set()
    every = set(given) | {n for j in given for n in graph.waits_for(j)}
    # The given wheels are files, not jobs: nothing is built or made for
    # them.
    assert not [j.name for j in every if "from the sdist" in j.name]
    assert not [j.name for j in every if j.name.startswith("sdist")]
    assert not [j.name for j in every if j.name.startswith("wheels")]


@pytest.mark.parametrize(
    "names, listed, refused",
    [
        # A wheel BUILDINFO does not list: its making is not on record.
        (WHEELS, len(WHEELS) - 1, "does not list"),
        # A wheel no build of the plan gives.
        (
            [*WHEELS, "fsclobber-1.4.1-cp36-cp36m-manylinux1_x86_64.whl"],
            len(WHEELS) + 1,
            "is no wheel of the plan",
        ),
    ],
)
def test_given_wheels_are_refused_unless_each_is_the_plans_on_record(
    tmp_path: pathlib.Path,
    fake_places: list[str],
    names: list[str],
    listed: int,
    refused: str,
) -> None:
    release_dir(tmp_path / "out", names, listed)
    with pytest.raises(jobs.Failed, match=refused):
        ci_graph(tmp_path, given=True, only=frozenset({"tests"}))
