import collections
import importlib.util
import os
import sys
import time
from pathlib import Path

import pytest

from vantorel import _tree as tree_files


def _walk(*roots):
    skipped = collections.Counter()
    found = list(tree_files.walk_files([str(r) for r in roots], skipped))
    return found, skipped


@pytest.fixture
def tree(tmp_path):
    """root/a.txt, root/pkg/b.txt, root/pkg/sub/c.txt"""
    (tmp_path / "root" / "pkg" / "sub").mkdir(parents=True)
    for name in ("a.txt", "pkg/b.txt", "pkg/sub/c.txt"):
        (tmp_path / "root" / name).write_text(name)
    return tmp_path / "root"


def test_files_come_in_sorted_order_with_their_top_level_group(tree):
    found, skipped = _walk(tree)
    assert [(os.path.relpath(f.path, tree), f.group, f.size) for f in found] == [
        ("a.txt", "root", 5),
        ("pkg/b.txt", "root/pkg", 9),
        ("pkg/sub/c.txt", "root/pkg", 13),
    ]
    assert not skipped


def test_a_root_that_is_a_file_is_ingested_itself(tree):
    found, _ = _walk(tree / "a.txt")
    assert [f.path for f in found] == [str(tree / "a.txt")]


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda root: (root / "pkg" / "up").symlink_to(root), tree_files.SYMLINK_LOOP),
        (lambda root: (root / "self").symlink_to(root / "self"), tree_files.SYMLINK_LOOP),
        (lambda root: (root / "dangling").symlink_to(root / "missing"), tree_files.BROKEN_SYMLINK),
        (lambda root: os.mkfifo(root / "fifo"), tree_files.SPECIAL_FILE),
        (lambda root: None, None),
    ],
    ids=["link-to-ancestor", "link-to-itself", "broken-link", "fifo", "nothing-odd"],
)
def test_unstorable_entries_are_counted_not_raised(tree, make, reason):
    make(tree)
    found, skipped = _walk(tree)
    assert len(found) == 3
    assert skipped == (collections.Counter({reason: 1}) if reason else collections.Counter())


def test_a_link_to_a_sibling_folder_is_followed_under_its_own_path(tree):
    (tree / "alias").symlink_to(tree / "pkg")
    found, skipped = _walk(tree)
    paths = [os.path.relpath(f.path, tree) for f in found]
    assert "alias/b.txt" in paths and "pkg/b.txt" in paths
    assert not skipped


def test_a_missing_root_is_counted(tmp_path):
    found, skipped = _walk(tmp_path / "absent")
    assert found == [] and skipped == {tree_files.UNREADABLE: 1}


def test_read_file_counts_what_cannot_be_read(tree):
    skipped = collections.Counter()
    assert tree_files.read_file(str(tree / "a.txt"), skipped) == b"a.txt"
    assert tree_files.read_file(str(tree / "pkg"), skipped) is None
    assert skipped == {tree_files.UNREADABLE: 1}


def _many_files(tmp_path, count):
    root = tmp_path / "many"
    root.mkdir()
    for i in range(count):
        (root / f"f{i:04}").write_bytes(b"%d" % i)
    return root


def test_batches_read_ahead_hold_every_readable_file_in_order(tmp_path, monkeypatch):
    monkeypatch.setattr(tree_files, "BATCH_FILES", 7)
    root = _many_files(tmp_path, 50)
    found, skipped = _walk(root)
    (root / "f0003").unlink()  # gone between the walk and the read
    batches = list(tree_files.read_batches(found, skipped))
    expected = [(f.path, b"%d" % i) for i, f in enumerate(found) if i != 3]
    assert [(f.path, data) for batch in batches for f, data in batch] == expected
    assert [len(batch) for batch in batches] == [7] * 7
    assert skipped == {tree_files.UNREADABLE: 1}


def test_the_next_batch_is_read_while_the_caller_holds_the_current_one(tmp_path, monkeypatch):
    monkeypatch.setattr(tree_files, "BATCH_FILES", 10)
    found, skipped = _walk(_many_files(tmp_path, 30))
    read = []
    real_read_file = tree_files.read_file

    def recording_read_file(path, counter):
        read.append(path)
        return real_read_file(path, counter)

    monkeypatch.setattr(tree_files, "read_file", recording_read_file)
    batches = tree_files.read_batches(found, skipped)
    next(batches)
    # The worker reads on without being asked; abandoning the walk then
    # neither hangs nor raises.
    deadline = time.monotonic() + 10
    while len(read) < 20 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(read) == 20
    batches.close()


def test_the_demo_report_names_its_two_ratios_apart(monkeypatch):
    spec = importlib.util.spec_from_file_location(
        "ingest_tree", Path(__file__).parents[2] / "examples" / "ingest_tree.py"
    )
    demo = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, spec.name, demo)  # for its dataclasses
    spec.loader.exec_module(demo)
    result = demo.Ingest(files=3, logical_bytes=300)
    result.contents[b"d"] = demo.Content(100, ["a", "b", "c"])
    text = demo.report(result, {"total_keys": 3, "dedup_ratio": 3.0}, top=1)
    assert "logical / stored      3.00x (bytes)" in text
    assert "  keys per object       3.00" in text
    assert "ratio" not in text


def test_links_are_skipped_when_not_followed(tree):
    (tree / "alias").symlink_to(tree / "pkg")
    (tree / "file-link").symlink_to(tree / "a.txt")
    skipped = collections.Counter()
    found = list(tree_files.walk_files([str(tree)], skipped, follow_symlinks=False))
    assert len(found) == 3
    assert skipped == collections.Counter({tree_files.SYMLINK: 2})


def test_paths_do_not_depend_on_how_the_root_is_spelled(tree, monkeypatch):
    monkeypatch.chdir(tree.parent)
    spellings = [tree.name, f"./{tree.name}/", f"{tree.name}//"]
    assert len({tuple(f.path for f in _walk(root)[0]) for root in spellings}) == 1
