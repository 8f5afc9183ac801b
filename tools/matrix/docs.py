"""The README's wheel table, checked against the platform table.

The table says which wheels each architecture gets and which interpreters
test them; the README's "Wheels" table must say the same: every
architecture in exactly one row, the same CPython tags (cp38 ... cp315,
with "to" for a run of them), the stable-ABI tag, one PyPy tag per PyPy
build, and in the last column every interpreter of the architecture (by
its minor version, or as PyPy) and every distribution it ran on.  Patch
versions are measured, not planned, so they are not checked.
"""

from __future__ import annotations

import os
import re

from . import jobs, table

README = os.path.join(table.ROOT, "README.md")


def key(p: table.Platform) -> str:
    """How the README's rows tell platforms apart: by architecture, and
    musl apart from glibc."""
    return p.arch.wheel + (" musl" if p.libc == "musl" else "")


def planned(t: table.Table) -> dict[str, dict]:
    """By architecture (and C library): the CPython tags, the abi3 tag,
    the number of PyPy wheels, the interpreters and where they come from."""
    out: dict[str, dict] = {}
    for p in t.platforms:
        a = out.setdefault(
            key(p),
            {
                "cp": set(),
                "abi3": set(),
                "pypy": 0,
                "minors": set(),
                "pypy_tested": False,
                "dists": set(),
            },
        )
        cpythons = [
            i
            for i in p.interpreters
            if not table.is_pypy(i) and not table.is_debug(i)
        ]
        if "per-version" in p.wheels:
            a["cp"] |= {cp_tag(i) for i in cpythons}
        if "stable-abi" in p.wheels:
            oldest = min(
                (i for i in cpythons if table.has_stable_abi(i)),
                key=table.cpython_version,
            )
            a["abi3"].add(cp_tag(oldest) + "-abi3")
        if "pypy" in p.wheels:
            a["pypy"] += sum(table.is_pypy(i) for i in p.interpreters)
        a["minors"] |= set(cpythons)
        a["pypy_tested"] |= any(table.is_pypy(i) for i in p.interpreters)
        if p.kind == "chroot":
            a["dists"].add(t.suites[p.suite])
        elif p.kind == "source":
            a["dists"].add("built from source")
    return out


def cp_tag(token: str) -> str:
    major, minor = table.cpython_version(token)
    return f"cp{major}{minor}" + ("t" if table.is_free_threaded(token) else "")


def expand_tags(cell: str) -> tuple[set[str], set[str], int]:
    """(CPython tags, abi3 tags, number of PyPy tags) a wheels cell names."""
    cp, abi3 = set(), set()
    for a, b in re.findall(r"`cp3(\d+)` to `cp3(\d+)`", cell):
        cp |= {f"cp3{m}" for m in range(int(a), int(b) + 1)}
    cp |= set(re.findall(r"`(cp3\d+t?)`", cell))
    abi3 |= set(re.findall(r"`(cp3\d+-abi3)`", cell))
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


def wheel_table(text: str) -> list[list[str]]:
    section = text.split("\n## Wheels\n", 1)[1]
    rows: list[str] = []
    for line in section.splitlines():  # the first table under the heading
        if line.startswith("|"):
            rows.append(line)
        elif rows:
            break
    return [
        [c.strip() for c in line.strip().strip("|").split("|")]
        for line in rows[2:]
    ]


def problems(text: str, t: table.Table) -> list[str]:
    want = planned(t)
    found: list[str] = []
    seen: dict[str, int] = {}
    for arch_cell, wheels_cell, tested_cell in wheel_table(text):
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
            if (cp, abi3, pypy) != (a["cp"], a["abi3"], a["pypy"]):
                found.append(
                    f"{arch}: the README lists {sorted(cp | abi3)} and "
                    f"{pypy} PyPy wheels; the table builds "
                    f"{sorted(a['cp'] | a['abi3'])} and {a['pypy']}"
                )
            missing = sorted(
                a["minors"] - minors,
                key=lambda m: (table.cpython_version(m), m),
            )
            if missing:
                found.append(
                    f"{arch}: the README names no test on CPython {missing}"
                )
            if a["pypy_tested"] and "PyPy" not in tested_cell:
                found.append(f"{arch}: the README names no test on PyPy")
            for dist in sorted(a["dists"]):
                if dist not in tested_cell:
                    found.append(f"{arch}: the README names no test on {dist}")
    for arch in want:
        if seen.get(arch) != 1:
            found.append(
                f"{arch} is in {seen.get(arch, 0)} rows of the README's "
                "wheel table, not 1"
            )
    return found


def check(log: jobs.Log) -> None:
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = problems(text, table.load())
    if found:
        raise jobs.Failed(
            "the README's wheel table and tools/platforms.toml differ:\n"
            + "\n".join(found)
        )
    log.say(
        "the README's wheel table says what tools/platforms.toml builds "
        "and tests"
    )
