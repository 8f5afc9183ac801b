"""The tools' packages in layers: no module imports one that imports it
back, and no chain of imports is longer than eight modules."""

import ast
import functools
import pathlib

from matrix import table

LONGEST = 8


def modules() -> dict[str, set[str]]:
    """Each module of the packages, and the modules of them it imports."""
    root = pathlib.Path(table.TOOLS)
    files = {}
    for package in ("matrix", "powercut"):
        for path in (root / package).rglob("*.py"):
            parts = list(path.relative_to(root).with_suffix("").parts)
            if parts[-1] == "__init__":
                parts.pop()
            files[".".join(parts)] = path
    graph: dict[str, set[str]] = {}
    for name, path in files.items():
        here = name.split(".")
        if path.name != "__init__.py":
            here.pop()
        found = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    up = here[: len(here) - node.level + 1]
                    base = ".".join([*up, *([base] if base else [])])
                for alias in node.names:
                    whole = f"{base}.{alias.name}"
                    found.add(whole if whole in files else base)
            elif isinstance(node, ast.Import):
                found.update(alias.name for alias in node.names)
        graph[name] = {m for m in found if m in files and m != name}
    return graph


def test_the_imports_form_no_cycle_and_no_chain_longer_than_eight() -> None:
    graph = modules()

    @functools.cache
    def chain(name: str, seen: frozenset[str] = frozenset()) -> list[str]:
        assert name not in seen, f"a cycle through {name}"
        longest: list[str] = []
        for imported in graph[name]:
            below = chain(imported, seen | {name})
            longest = max(longest, below, key=len)
        return [name, *longest]

    longest = max((chain(name) for name in graph), key=len)
    assert len(longest) <= LONGEST, " -> ".join(longest)
