"""The table of what the harness measured (docs/power-cuts.md, which the
README links), checked against a fresh run.

Each row names a file system, a save, the start it was made from and the
commits inside the save ("none", or "each step": a recording for each step
of the save, with a commit forced right after it), and gives the states
tried, how many held the old content, the new, and
neither ("lost"), and for a save that promises the new content once it
returned, how many broke that promise ("broken"; "—" for the others).  The
counts vary from one recording to the next (each is one interleaving of
the file system's writes): the table gives ranges.  What the check holds:
where the table says 0 lost (or 0 broken), the run lost (or broke)
nothing; where it gives a number or a range above 0, the run lost (or
broke) something; a range from 0 ("0–22") holds either way; and the run
tried at least as many states as the table's lowest figure for them.
"""

from __future__ import annotations

import os
import re

from matrix import markdown

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(os.path.dirname(TOOLS), "docs", "power-cuts.md")
HEADING = "## The table"


def heading(kernel: str) -> str:
    """The heading of the table of a kernel: this machine's ("host"), or
    a Debian suite's, booted in a guest."""
    return HEADING if kernel == "host" else f"### On {kernel}'s kernel"


Key = tuple[str, str, str, str]


def rows(text: str, title: str = HEADING) -> dict[Key, dict[str, str]]:
    """(file system, save, start, commit) -> {column: cell} of the first
    table under the heading title."""
    titles, cells = markdown.table(text, title)
    out = {}
    for row in cells:
        named = dict(zip(titles, row))
        save = named["save"].strip("`")
        key = (named["file system"], save, named["start"], named["commit"])
        out[key] = named
    return out


def lowest(cell: str) -> int:
    """The lowest figure a cell gives: "320", or "150–170"."""
    return int(re.split(r"[–-]", cell.replace(",", ""))[0])


def problems(
    text: str,
    measured: dict[Key, tuple[int, int, int]],
    title: str = HEADING,
) -> list[str]:
    """measured: (file system, save, start, commit) -> (states tried,
    lost, broken), against the table under the heading title."""
    table = rows(text, title)
    found = []
    for key, (tried, lost, broken) in sorted(measured.items()):
        row = table.get(key)
        where = ", ".join(key)
        if row is None:
            found.append(f"the README has no row for {where}")
            continue
        for column, count in (("lost", lost), ("broken", broken)):
            said = row[column]
            if said == "—" or (said != "0" and lowest(said) == 0):
                continue
            if said == "0" and count:
                found.append(
                    f"{where}: the README says 0 {column}, the run had {count}"
                )
            if said != "0" and not count:
                found.append(
                    f"{where}: the README says {said} {column}, the run "
                    "had none"
                )
        if tried < lowest(row["states"]):
            found.append(
                f"{where}: {tried} states tried, fewer than the README's "
                f"{row['states']}"
            )
    return found


def check(
    measured: dict[Key, tuple[int, int, int]], kernel: str = "host"
) -> list[str]:
    with open(README, encoding="utf-8") as f:
        return problems(f.read(), measured, heading(kernel))
