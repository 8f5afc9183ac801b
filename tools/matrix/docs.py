"""The documents' statements of which wheels there are and which
interpreter takes which, checked against the plan of the table (derive.py).

- The "Wheels" table of docs/releases.md must say what the plan builds and
  tests: every
  architecture (musl apart) in exactly one row, the same wheel tags (cp38
  ... cp315, with "to" for a run of them), the stable-ABI tag, one PyPy tag
  per PyPy build, and in the last column every interpreter of the
  architecture (by its minor version, or as PyPy) and every distribution
  it ran on.  Patch versions are measured, not planned, so they are not
  checked.
- The README's table of which wheel pip gives each interpreter is made
  from the plan (with packaging.tags, as pip ranks wheels), between the two
  marker lines below; `tools/docs --write` writes it, and the check fails
  where the README's differs.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from dataclasses import dataclass, field

from . import derive, files, jobs, markdown, table

README = os.path.join(table.ROOT, "README.md")
RELEASES = os.path.join(table.ROOT, "docs", "releases.md")
BEGIN = (
    "<!-- made by tools/docs from tools/platforms.toml: edit the table and "
    "run tools/docs --write -->"
)
END = "<!-- end of what tools/docs makes -->"


def key(p: table.Platform) -> str:
    """How the README tells platforms apart: by architecture, and musl
    apart from glibc."""
    return p.arch.wheel + (" musl" if p.libc == "musl" else "")


@dataclass
class Column:
    """What the plan says of one architecture (and C library)."""

    cp: set[str] = field(default_factory=set)
    abi3: set[str] = field(default_factory=set)
    pypy: int = 0
    minors: set[str] = field(default_factory=set)
    pypy_tested: bool = False
    dists: set[str] = field(default_factory=set)


def planned(t: table.Table, plan: derive.Plan) -> dict[str, Column]:
    """By architecture (and C library), in the table's order: the wheel
    tags, the interpreters that test them and where they come from."""
    out: dict[str, Column] = {}
    for p in t.platforms:
        out.setdefault(key(p), Column())
    for b in plan.builds:
        col = out[key(b.platform)]
        if b.pypy:
            col.pypy += 1
        elif b.stable_abi:
            col.abi3.add(b.tag)
        else:
            col.cp.add(b.tag.split("-")[1])
    for tester in plan.testers:
        p = tester.platform
        col = out[key(p)]
        if table.is_pypy(tester.token):
            col.pypy_tested = True
        else:
            col.minors.add(tester.token)
        dist = t.distribution(p)
        if dist:
            col.dists.add(dist)
    return out


def expand_tags(cell: str) -> tuple[set[str], set[str], int]:
    """(CPython tags, abi3 tags, number of PyPy tags) a wheels cell names."""
    cp: set[str] = set()
    for a, b in re.findall(r"`cp3(\d+)` to `cp3(\d+)`", cell):
        cp |= {f"cp3{m}" for m in range(int(a), int(b) + 1)}
    cp |= set(re.findall(r"`(cp3\d+t?)`", cell))
    abi3 = set(re.findall(r"`(cp3\d+-abi3)`", cell))
    pypy = len(re.findall(r"`pp\d+`", cell))
    return cp, abi3, pypy


def expand_minors(cell: str) -> set[str]:
    """The CPython minor versions a tested-on cell names ("3.8.18 to
    3.13.0" names 3.8 to 3.13)."""
    minors = set()
    for a, b in re.findall(r"3\.(\d+)\.\d+ to 3\.(\d+)\.\d+", cell):
        minors |= {f"3.{m}" for m in range(int(a), int(b) + 1)}
    minors |= {f"3.{m}" for m in re.findall(r"\b3\.(\d+)\.\d+", cell)}
    # A free-threaded build by its own name: 3.13t.
    minors |= set(re.findall(r"\b3\.\d+t\b", cell))
    return minors


def wheel_table_problems(
    text: str, t: table.Table, plan: derive.Plan
) -> list[str]:
    want = planned(t, plan)
    found: list[str] = []
    seen: dict[str, int] = {}
    for arch_cell, wheels_cell, tested_cell in markdown.table(
        text, "## Wheels"
    )[1]:
        musl = "musl" in arch_cell
        arches = [
            a
            for a in want
            if re.search(rf"\b{re.escape(a.split()[0])}\b", arch_cell)
            and a.endswith(" musl") == musl
        ]
        if not arches:
            found.append(
                f"the row {arch_cell!r} names no architecture of the table"
            )
        cp, abi3, pypy = expand_tags(wheels_cell)
        minors = expand_minors(tested_cell)
        for arch in arches:
            seen[arch] = seen.get(arch, 0) + 1
            a = want[arch]
            if (cp, abi3, pypy) != (a.cp, a.abi3, a.pypy):
                found.append(
                    f"{arch}: docs/releases.md lists {sorted(cp | abi3)} and "
                    f"{pypy} PyPy wheels; the table builds "
                    f"{sorted(a.cp | a.abi3)} and {a.pypy}"
                )
            missing = sorted(
                a.minors - minors,
                key=lambda m: (table.cpython_version(m), m),
            )
            if missing:
                found.append(
                    f"{arch}: docs/releases.md names no test on CPython "
                    f"{missing}"
                )
            if a.pypy_tested and "PyPy" not in tested_cell:
                found.append(f"{arch}: docs/releases.md names no test on PyPy")
            for dist in sorted(a.dists):
                if dist not in tested_cell:
                    found.append(
                        f"{arch}: docs/releases.md names no test on {dist}"
                    )
    for arch in want:
        if seen.get(arch) != 1:
            found.append(
                f"{arch} is in {seen.get(arch, 0)} rows of the wheel table "
                "of docs/releases.md, not 1"
            )
    return found


def interpreter_rows(t: table.Table) -> list[tuple[str, str]]:
    """(label, token) of every interpreter the choice table covers: each
    CPython minor version from the table's oldest to its newest, each
    free-threaded one from the first the table names, and PyPy."""
    versions = [
        v
        for p in t.platforms
        for token in p.interpreters
        if (v := table.cpython_version(token)) is not None
    ]
    low, high = min(versions)[1], max(versions)[1]
    rows = [(f"CPython 3.{m}", f"3.{m}") for m in range(low, high + 1)]
    threaded = [
        v[1]
        for p in t.platforms
        for token in p.interpreters
        if table.is_free_threaded(token)
        and (v := table.cpython_version(token)) is not None
    ]
    if threaded:
        rows += [
            (f"free-threaded 3.{m}", f"3.{m}t")
            for m in range(min(threaded), high + 1)
        ]
    if any(table.is_pypy(x) for p in t.platforms for x in p.interpreters):
        rows.append(("PyPy", "pypy3"))
    return rows


def choice_cell(
    t: table.Table, plan: derive.Plan, column: list[table.Platform], token: str
) -> str:
    """The wheel pip gives interpreter token on the platforms of a column
    (one architecture and C library), and whether the suite ran there."""
    tested = any(
        tester.platform in column and tester.token == token
        for tester in plan.testers
    )
    chosen: set[str] = set()
    for platform in column:
        tester = derive.Tester(platform, token)
        if table.is_pypy(token) and token not in platform.interpreters:
            continue
        pick = plan.chosen(tester)
        if pick is not None:
            chosen.add("pp" if pick.pypy else pick.tag)
    if not chosen:
        return "—"
    # A per-version tag is named by its ABI part (cp311, cp313t).
    names = sorted(
        c if c.endswith("abi3") else c.split("-")[-1] for c in chosen
    )
    return ", ".join(f"`{n}`" for n in names) + (
        "" if tested else " (untested)"
    )


def choice_table(t: table.Table, plan: derive.Plan) -> str:
    """Which wheel pip gives each interpreter on each architecture, as the
    plan's wheels and packaging.tags have it."""
    columns: dict[str, list[table.Platform]] = {}
    for p in t.platforms:
        columns.setdefault(key(p), []).append(p)
    head = "| | " + " | ".join(columns) + " |"
    rule = "|---" * (len(columns) + 1) + "|"
    lines = [head, rule]
    for label, token in interpreter_rows(t):
        cells = [choice_cell(t, plan, ps, token) for ps in columns.values()]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def block(t: table.Table, plan: derive.Plan) -> str:
    return f"{BEGIN}\n{choice_table(t, plan)}\n{END}"


def made_block(text: str) -> str | None:
    """The README's block between the markers, markers included."""
    m = re.search(re.escape(BEGIN) + r".*?" + re.escape(END), text, re.S)
    return m[0] if m else None


def problems(readme: str, releases: str, t: table.Table) -> list[str]:
    """What the README's choice table and the wheel table of
    docs/releases.md (the documents' texts) get wrong of the plan."""
    plan = derive.plan(t)
    found = wheel_table_problems(releases, t, plan)
    current = made_block(readme)
    if current is None:
        found.append("the README has no table made by tools/docs")
    elif current != block(t, plan):
        found.append(
            "the README's table of which wheel each interpreter takes is not "
            "what the plan gives (tools/docs --write makes it):\n"
            + block(t, plan)
        )
    return found


def read(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read()


def check(log: jobs.Log) -> None:
    found = problems(read(README), read(RELEASES), table.load())
    if found:
        raise jobs.Failed(
            "the documents and the plan of tools/platforms.toml differ:\n"
            + "\n".join(found)
        )
    log.say(
        "the wheel tables (README, docs/releases.md) say what "
        "tools/platforms.toml builds, tests and gives each interpreter"
    )


def main(argv: list[str]) -> int:
    """tools/docs [--write]: print the table the README must hold, or with
    --write put it in the README."""
    p = argparse.ArgumentParser(
        prog="tools/docs",
        description="The README's table of which wheel pip gives each "
        "interpreter, made from the plan of tools/platforms.toml.",
    )
    p.add_argument(
        "--write",
        action="store_true",
        help="put it in the README, between its marker lines, instead of "
        "printing it",
    )
    args = p.parse_args(argv)
    t = table.load()
    made = block(t, derive.plan(t))
    if args.write:
        with open(README, encoding="utf-8") as f:
            text = f.read()
        current = made_block(text)
        if current is None:
            print(
                f"tools/docs: the README has no {BEGIN!r} line",
                file=sys.stderr,
            )
            return 1
        files.write_atomic(README, text.replace(current, made))
        return 0
    print(made)
    return 0
