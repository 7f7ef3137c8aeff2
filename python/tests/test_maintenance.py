"""sweep, prune, evict_lru, get_health and flush."""

from __future__ import annotations

import pytest

import vantorel
from vantorel import Store

# Each test of the `store` fixture runs on a Store in a directory and on one
# in PostgreSQL.
STORE_KINDS = ("embedded", "postgresql")

HEALTH_KEYS = [
    "total_keys",
    "total_objects",
    "total_bytes",
    "expired_objects",
    "orphaned_objects",
    "oldest_object_age_s",
    "newest_access_age_s",
    "dedup_ratio",
    "keys_with_expiry",
    "expired_keys",
]


@pytest.fixture
def store_without_gc(db_path: str):
    options = vantorel.Options()
    options.enable_gc = False
    with Store.open(db_path, options) as store:
        yield store


def test_health_of_an_empty_store(store: Store) -> None:
    health = store.get_health()
    assert list(health) == HEALTH_KEYS
    assert health == dict.fromkeys(HEALTH_KEYS, 0) | {"dedup_ratio": 0.0}


def test_health_counts_keys_objects_and_ratio(store: Store) -> None:
    for key in ("a", "b", "c", "d"):
        store.put(key, "shared")
    store.put("e", "other")
    health = store.get_health()
    assert list(health) == HEALTH_KEYS
    assert (health["total_keys"], health["total_objects"]) == (5, 2)
    assert health["total_bytes"] == len("shared") + len("other")
    assert type(health["dedup_ratio"]) is float
    assert health["dedup_ratio"] == 2.5
    assert store.get_health() is not store.get_health()


def test_sweep_removes_orphans_left_without_gc(store_without_gc: Store) -> None:
    store_without_gc.put("a", "orphaned soon")
    store_without_gc.put("b", "kept")
    store_without_gc.delete("a")
    assert store_without_gc.get_health()["orphaned_objects"] == 1
    assert store_without_gc.sweep() == 1
    assert store_without_gc.sweep() == 0
    assert store_without_gc.get("b") == b"kept"


def test_prune_without_limits_removes_nothing(store: Store) -> None:
    store.put("a", "v")
    assert store.prune() == 0
    assert store.prune(max_age_seconds=3600, max_idle_seconds=3600) == 0
    assert store.get("a") == b"v"


def test_evict_lru_down_to_target(store: Store) -> None:
    for key in ("a", "b", "c"):
        store.put(key, key * 100)
    assert store.evict_lru(store.total_bytes) == 0
    assert store.evict_lru(0) == 3
    assert store.total_bytes == 0
    assert "a" not in store


@pytest.mark.parametrize(
    "call",
    [lambda s: s.evict_lru(), lambda s: s.evict_lru(-1), lambda s: s.prune(1.5)],
    ids=["evict-without-target", "evict-negative", "prune-float"],
)
def test_maintenance_argument_errors(store: Store, call) -> None:
    with pytest.raises(TypeError):
        call(store)


def test_flush_returns_none(store: Store) -> None:
    store.put("a", "v")
    assert store.flush() is None
