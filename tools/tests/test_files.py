"""What the tools remove: a whole tree, never what its links point to."""

import pathlib

from matrix import files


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
