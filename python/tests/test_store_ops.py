"""checkpoint, verify, recount_bytes and enforce_size_limit."""

from __future__ import annotations

import os
import threading
from pathlib import Path

import pytest
from store_invariants import read_families, violations, write_raw

import vantorel
from vantorel import Store

# Each test of a store runs on one in a directory and on one in PostgreSQL.
STORE_KINDS = ("embedded", "postgresql")
LOCATION_KINDS = ("embedded", "postgresql")

REPORT_KEYS = {
    "keys_checked",
    "objects_checked",
    "bytes_checked",
    "dangling_keys",
    "problems",
    "problem_counts",
}


@pytest.mark.rocksdb_only("a checkpoint copies the store's directory")
def test_checkpoint_taken_while_a_thread_writes_is_sound(store: Store, tmp_path: Path) -> None:
    store.put("before", "committed first")
    stop = threading.Event()
    written = threading.Semaphore(0)

    def write() -> None:
        i = 0
        while not stop.is_set():
            key = f"key{i % 40}"
            if i % 5 == 0 and key in store:
                store.delete(key)
            else:
                store.put(key, f"value {i % 9}")
            written.release()
            i += 1

    writer = threading.Thread(target=write)
    writer.start()
    for _ in range(100):
        written.acquire()
    try:
        store.checkpoint(tmp_path / "copy")
    finally:
        stop.set()
        writer.join()

    with vantorel.open(tmp_path / "copy") as copy:
        report = copy.verify(deep=True)
        assert copy.get("before") == b"committed first"
    assert report["problems"] == [] and report["dangling_keys"] == 0
    assert violations(tmp_path / "copy") == []


def test_checkpoint_refuses_an_existing_directory(store: Store, tmp_path: Path) -> None:
    with pytest.raises(vantorel.InvalidArgumentError, match=f"exists: {tmp_path}$"):
        store.checkpoint(str(tmp_path))


def tree(folder: Path) -> dict[str, str]:
    """Every entry under `folder`, links not followed: file text, link target."""
    entries = {}
    for entry in sorted(folder.rglob("*")):
        name = str(entry.relative_to(folder))
        if entry.is_symlink():
            entries[name] = f"-> {os.readlink(entry)}"
        else:
            entries[name] = entry.read_text() if entry.is_file() else "directory"
    return entries


# What a user may have at DEST.tmp, beside their folder "mine".
STAGING_PATHS = {
    "directory": lambda at, mine: (at.mkdir(), (at / "draft").write_text("draft")),
    "file": lambda at, mine: at.write_text("draft"),
    "link-to-a-directory": lambda at, mine: at.symlink_to(mine),
    "dangling-link": lambda at, mine: at.symlink_to(mine.parent / "nowhere"),
}


@pytest.mark.parametrize("make", STAGING_PATHS.values(), ids=STAGING_PATHS.keys())
def test_checkpoint_refuses_and_keeps_what_is_at_its_staging_path(
    store: Store, tmp_path: Path, make
) -> None:
    store.put("k", "v")
    backups = tmp_path / "backups"
    (backups / "mine").mkdir(parents=True)
    (backups / "mine" / "notes.txt").write_text("not the store's")
    make(backups / "copy.tmp", backups / "mine")
    before = tree(backups)
    with pytest.raises(
        vantorel.InvalidArgumentError,
        match=f"checkpoint staging path exists: {backups}/copy.tmp ",
    ):
        store.checkpoint(backups / "copy")
    assert tree(backups) == before


def test_verify_reports_counts_on_a_sound_store(store: Store) -> None:
    store.put("a", "shared")
    store.put("b", "shared")
    store.put("c", "other")
    for deep in (False, True):
        report = store.verify(deep=deep)
        assert set(report) == REPORT_KEYS
        assert report | {"problems": [], "problem_counts": {}} == report
        assert (report["keys_checked"], report["objects_checked"]) == (3, 2)
        assert report["bytes_checked"] == len("shared") + len("other")


def _object_of(families, key: bytes) -> bytes:
    return families["vantorel_user_kv"][key]


MISSING = b"m" * 16

# family, then key and value of the planted entry from the families of a store
# holding a, b (one object) and c.
DAMAGE = {
    "count-off-by-one": (
        lambda f: ("vantorel_refcount", _object_of(f, b"a"), (3).to_bytes(8, "little")),
        False,
        {"count_mismatch": 1},
    ),
    "dedup-entry-names-missing-object": (
        lambda f: ("vantorel_dedup_index", b"d" * 32, MISSING),
        False,
        {"dedup_names_missing_object": 1},
    ),
    "value-no-longer-matches-digest": (
        lambda f: ("vantorel_object_store", _object_of(f, b"c"), b"0ther"),
        True,
        {"digest_mismatch": 1},
    ),
    "key-names-missing-object": (
        lambda f: ("vantorel_user_kv", b"d", MISSING),
        False,
        {},
    ),
}


@pytest.mark.rocksdb_only("it plants damage in the RocksDB families")
@pytest.mark.parametrize(("plant", "deep", "expected"), DAMAGE.values(), ids=DAMAGE.keys())
def test_verify_reports_damage_by_kind(db_path: str, plant, deep: bool, expected) -> None:
    with vantorel.open(db_path) as store:
        store.put("a", "shared")
        store.put("b", "shared")
        store.put("c", "other")
    write_raw(db_path, *plant(read_families(db_path)))
    with vantorel.open(db_path) as store:
        report = store.verify(deep=deep)
    assert report["problem_counts"] == expected
    assert [p["kind"] for p in report["problems"]] == list(expected)
    assert report["dangling_keys"] == (0 if expected else 1)
    assert all(len(bytes.fromhex(p["object_id"])) in (16, 32) for p in report["problems"])


@pytest.mark.rocksdb_only(
    "the tracked total starts at 0 on each open; PostgreSQL keeps one shared total, read on open"
)
def test_recount_after_reopen_lets_eviction_work(db_path: str) -> None:
    values = [bytes([i]) * (100 + i) for i in range(10)]
    with vantorel.open(db_path) as store:
        for i, value in enumerate(values):
            store.put(f"k{i}", value)
        store.put("again", values[0])
    with vantorel.open(db_path) as store:
        assert store.total_bytes == 0
        assert store.recount_bytes() == sum(map(len, values)) == store.total_bytes
        assert store.evict_lru(500) > 0
        assert store.total_bytes <= 500
        assert store.recount_bytes() == store.total_bytes


@pytest.mark.parametrize(
    ("max_store_bytes", "ratio", "evicted", "total"),
    [(0, 0.8, 0, 1000), (1000, 0.8, 0, 1000), (500, 0.8, 6, 400), (950, 1.0, 1, 900)],
    ids=["no-limit", "at-limit", "over-limit", "ratio-one"],
)
def test_enforce_size_limit(
    db_path: str, max_store_bytes: int, ratio: float, evicted: int, total: int
) -> None:
    options = vantorel.Options()
    options.max_store_bytes, options.eviction_target_ratio = max_store_bytes, ratio
    with vantorel.open(db_path, options) as store:
        for i in range(10):
            store.put(f"k{i}", bytes([i]) * 100)
        assert store.enforce_size_limit() == evicted
        assert store.total_bytes == total


@pytest.mark.parametrize("ratio", [0.0, 1.5, float("nan")])
def test_enforce_size_limit_refuses_a_bad_ratio(db_path: str, ratio: float) -> None:
    options = vantorel.Options()
    options.eviction_target_ratio = ratio
    with vantorel.open(db_path, options) as store:
        with pytest.raises(vantorel.InvalidArgumentError, match="eviction_target_ratio"):
            store.enforce_size_limit()
