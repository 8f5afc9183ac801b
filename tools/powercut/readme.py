"""The README's table of what the harness measured ("After a power cut"),
checked against a fresh run.

Each row names a file system and a save and gives the states tried and how
many held the old content, the new, and neither ("lost").  The old and new
counts vary from one recording to the next (each is one interleaving of
the file system's writes), and so, where it is not 0, does the lost count:
the table gives ranges.  What the check holds: where the table says 0 lost,
the run lost nothing; where it gives a number or a range, the run lost
something; and the run tried at least as many states as the table's
lowest figure for them.
"""

from __future__ import annotations

import os
import re

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(os.path.dirname(TOOLS), "README.md")
HEADING = "### After a power cut"


def rows(text: str) -> dict[tuple[str, str], dict[str, str]]:
    """(file system, save) -> {column: cell} of the first table under the
    heading."""
    section = text.split(f"\n{HEADING}\n", 1)[1]
    lines: list[str] = []
    for line in section.splitlines():
        if line.startswith("|"):
            lines.append(line)
        elif lines:
            break
    cells = [
        [c.strip() for c in line.strip().strip("|").split("|")]
        for line in lines
    ]
    titles = cells[0]
    out = {}
    for row in cells[2:]:
        named = dict(zip(titles, row))
        save = named["save"].strip("`")
        out[(named["file system"], save)] = named
    return out


def lowest(cell: str) -> int:
    """The lowest figure a cell gives: "320", or "150–170"."""
    return int(re.split(r"[–-]", cell.replace(",", ""))[0])


def problems(
    text: str, measured: dict[tuple[str, str], tuple[int, int]]
) -> list[str]:
    """measured: (file system, save) -> (states tried, lost)."""
    table = rows(text)
    found = []
    for key, (tried, lost) in sorted(measured.items()):
        row = table.get(key)
        if row is None:
            found.append(f"the README has no row for {key[0]}, {key[1]}")
            continue
        said = row["lost"]
        if said == "0" and lost:
            found.append(
                f"{key[0]}, {key[1]}: the README says 0 lost, "
                f"the run lost {lost}"
            )
        if said != "0" and not lost:
            found.append(
                f"{key[0]}, {key[1]}: the README says {said} lost, "
                "the run lost none"
            )
        if tried < lowest(row["states"]):
            found.append(
                f"{key[0]}, {key[1]}: {tried} states tried, fewer than the "
                f"README's {row['states']}"
            )
    return found


def check(measured: dict[tuple[str, str], tuple[int, int]]) -> list[str]:
    with open(README, encoding="utf-8") as f:
        return problems(f.read(), measured)
