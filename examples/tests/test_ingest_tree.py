import pytest

vantorel = pytest.importorskip("vantorel")

import ingest_tree
from vantorel import _tree as tree_files


@pytest.fixture
def tree(tmp_path):
    """Two folders holding the same license text, plus one unique file."""
    root = tmp_path / "docs"
    for folder in ("alpha", "beta"):
        (root / folder).mkdir(parents=True)
        (root / folder / "LICENSE").write_bytes(b"same license text\n" * 50)
    (root / "alpha" / "notes.txt").write_bytes(b"only here")
    return root


def _ingest(store_path, root):
    with vantorel.open(str(store_path)) as store:
        return ingest_tree.ingest(store, [str(root)], show_progress=False), store_path


def test_identical_files_are_stored_once(tmp_path, tree):
    result, _ = _ingest(tmp_path / "store", tree)
    assert (result.files, result.new_keys, result.unchanged) == (3, 3, 0)
    assert result.logical_bytes == 2 * 900 + 9
    assert result.stored_bytes == 900 + 9
    assert sorted(len(c.keys) for c in result.contents.values()) == [1, 2]
    # The shared content is stored in the folder the walk met first.
    assert result.groups == {"docs/alpha": [909, 909], "docs/beta": [900, 0]}


def test_a_second_run_finds_every_file_already_stored(tmp_path, tree):
    _ingest(tmp_path / "store", tree)
    (tree / "beta" / "LICENSE").write_bytes(b"edited")
    result, _ = _ingest(tmp_path / "store", tree)
    assert (result.new_keys, result.unchanged, result.changed) == (0, 2, 1)


def test_report_names_skips_and_the_most_shared_content(tmp_path, tree):
    (tree / "alpha" / "loop").symlink_to(tree)
    (tree / "dangling").symlink_to(tree / "missing")
    result, store_path = _ingest(tmp_path / "store", tree)
    with vantorel.open(str(store_path)) as store:
        text = ingest_tree.report(result, store.get_health(), top=1)
    assert f"1 {tree_files.BROKEN_SYMLINK}, 1 {tree_files.SYMLINK_LOOP}" in text
    assert "2 keys x       900 bytes" in text
    assert "total_keys" in text


def test_chart_is_a_png(tmp_path, tree):
    pytest.importorskip("matplotlib")
    result, _ = _ingest(tmp_path / "store", tree)
    chart = tmp_path / "chart.png"
    ingest_tree.write_chart(result, str(chart))
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
