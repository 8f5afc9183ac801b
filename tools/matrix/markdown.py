"""The one reader of a Markdown table: the README's tables, which the
docs check and the power-cut harness's check compare with what they
measure."""

from __future__ import annotations


def table(text: str, heading: str) -> tuple[list[str], list[list[str]]]:
    """The column titles and the rows of cells of the first table under
    a heading (a line of its own, such as "## Wheels")."""
    section = text.split(f"\n{heading}\n", 1)[1]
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
    return cells[0], cells[2:]
