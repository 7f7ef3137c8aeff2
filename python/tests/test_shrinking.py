"""A store used as a cache: keys whose object is gone, compaction, and the
size limit that enforces itself."""

from __future__ import annotations

import os

import pytest

import vantorel
from vantorel import Store

# Each test of a store runs on one in a directory and on one in PostgreSQL.
STORE_KINDS = ("embedded", "postgresql")
LOCATION_KINDS = ("embedded", "postgresql")


def _on_disk(path: str) -> int:
    return sum(
        os.path.getsize(os.path.join(folder, name))
        for folder, _, names in os.walk(path)
        for name in names
    )


def test_walks_skip_keys_whose_object_was_evicted(store: Store) -> None:
    store.put_many({"a": b"1", "b": b"2", "c": b"3"})
    assert store.evict_lru(0) == 3
    store.put("b", b"two")
    assert list(store.keys()) == ["b"]
    assert list(store.items()) == [("b", b"two")]
    assert [store[key] for key in store] == [b"two"]
    assert store.count_keys() == 3  # counted until swept


def test_sweep_keys_removes_ghosts_and_keeps_rewritten_keys(store: Store) -> None:
    store.put_many({f"k{i}": f"value {i}".encode() for i in range(600)})
    store.evict_lru(0)
    store.put("k7", b"again")
    assert store.sweep_keys() == 599
    assert store.count_keys() == 1
    assert store.get("k7") == b"again"
    assert store.sweep_keys() == 0
    assert store.verify()["problems"] == []


@pytest.mark.rocksdb_only("it measures the store's files on disk")
def test_compact_shrinks_the_store_after_eviction(db_path: str) -> None:
    with vantorel.open(db_path) as store:
        store.put_many({f"k{i}": os.urandom(8192) for i in range(500)})
        store.compact()
        full = _on_disk(db_path)
        store.evict_lru(0)
        store.sweep_keys()
        store.compact()
        assert _on_disk(db_path) < full / 4


def test_auto_evict_keeps_the_store_under_its_limit(db_path: str) -> None:
    limit = 100_000
    with vantorel.open(db_path, max_store_bytes=limit, auto_evict=True) as store:
        for i in range(100):
            store.put(f"p{i}", os.urandom(5_000))
            assert store.total_bytes <= limit
        store.put_many({f"b{i}": os.urandom(5_000) for i in range(10)})
        assert store.total_bytes <= limit
        assert store.get("b9") is not None  # the newest stay
    # A reopened store counts what it holds before it enforces the limit.
    with vantorel.open(db_path, max_store_bytes=limit // 2, auto_evict=True) as store:
        assert 0 < store.total_bytes <= limit
        store.put("last", os.urandom(5_000))
        assert store.total_bytes <= limit // 2


def test_eviction_reclaims_garbage_before_live_values(db_path: str) -> None:
    with vantorel.open(db_path, enable_gc=False) as store:
        live = {f"live{i}": os.urandom(5_000) for i in range(11)}
        store.put_many(live)  # 55,000 bytes, older than the garbage
        for _ in range(19):  # 95,000 bytes that no key names
            store.put("overwritten", os.urandom(5_000))
        store.delete("overwritten")
        store.evict_lru(60_000)
        assert store.total_bytes <= 60_000
        assert {key: store.get(key) for key in live} == live


def test_auto_evict_keeps_a_fresh_write_over_garbage(db_path: str) -> None:
    options = {"max_store_bytes": 10_000, "auto_evict": True, "enable_gc": False}
    with vantorel.open(db_path, **options) as store:
        for _ in range(10):
            store.put("overwritten", os.urandom(1_000))
        store.put("fresh", b"x" * 1_000)
        assert store.get("fresh") == b"x" * 1_000
        assert store.total_bytes <= 10_000


def test_auto_evict_refuses_a_bad_ratio_at_open(db_path: str) -> None:
    with pytest.raises(vantorel.InvalidArgumentError, match="eviction_target_ratio"):
        vantorel.open(db_path, max_store_bytes=10, eviction_target_ratio=0.0, auto_evict=True)


@pytest.mark.parametrize("method", ["sweep_keys", "compact"])
def test_a_reader_refuses(db_path: str, method: str) -> None:
    with vantorel.open(db_path) as writer:
        writer.put("a", b"1")
        with vantorel.open(db_path, read_only=True) as reader:
            with pytest.raises(vantorel.ReadOnlyError):
                getattr(reader, method)()
