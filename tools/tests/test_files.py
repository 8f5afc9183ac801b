"""What the tools remove: a whole tree, never what its links point to;
and what they leave: nothing of a venv in the temporary directory."""

import os
import pathlib

import pytest

from matrix import files, jobs, machine, table
from matrix.interpreter import Interpreter


def test_a_tree_is_removed_and_not_what_its_links_point_to(
    tmp_path: pathlib.Path,
) -> None:
    outside = tmp_path / "outside"
    (outside / "kept").mkdir(parents=True)
    (outside / "kept" / "file").write_text("kept")
    tree = tmp_path / "tree"
    (tree / "a" / "b").mkdir(parents=True)
    (tree / "a" / "b" / "file").write_text("x")
    (tree / "top").write_text("y")
    (tree / "a" / "to-dir").symlink_to(outside / "kept")
    (tree / "to-file").symlink_to(outside / "kept" / "file")
    (tree / "dangling").symlink_to(tmp_path / "nowhere")

    files.remove_tree(str(tree))
    files.remove_tree(str(tree))  # gone already: nothing to do

    assert not tree.exists()
    assert (outside / "kept" / "file").read_text() == "kept"


def test_a_venv_leaves_nothing_in_the_temporary_directory(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The ensurepip of 3.8 (and 3.9) leaves a copy of pip's CA bundle in
    # the temporary directory each time it installs pip.
    host = machine.host(table.load())
    command = host.command("3.8")
    if command is None:
        pytest.skip("no CPython 3.8 here")
    interp = Interpreter(host, "3.8", command)
    shared = tmp_path / "tmp"
    shared.mkdir()
    monkeypatch.setenv("TMPDIR", str(shared))
    log = jobs.Log("venv", direct=True)
    interp.venv(str(tmp_path / "venv"), log)
    assert (tmp_path / "venv" / "bin" / "pip").exists()
    assert os.listdir(shared) == []
