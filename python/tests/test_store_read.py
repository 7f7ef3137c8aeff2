"""Batched reads, lazy walks, and settings given to open() by keyword."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

import vantorel

# Each test of the `store` fixture runs on a Store, on a RemoteStore and on
# a Store in PostgreSQL.
STORE_KINDS = ("embedded", "remote", "postgresql")
# Tests that open `db_path` themselves run on a directory and on PostgreSQL.
LOCATION_KINDS = ("embedded", "postgresql")

BINARY = b"name-\xff\xfe"


@pytest.fixture
def filled(store: vantorel.Store) -> vantorel.Store:
    for key, value in [("a/1", "one"), ("a/2", "two"), ("b", "bee"), (BINARY, b"\x00bin")]:
        store.put(key, value)
    return store


def test_get_many_matches_get_key_by_key(filled: vantorel.Store) -> None:
    keys = ["a/1", "missing", BINARY, "a/1", bytearray(b"b"), ""]
    assert filled.get_many(keys) == [filled.get(k, None) for k in keys]
    assert filled.get_many(iter(["a/2", "b"]), decode=True) == ["two", "bee"]
    assert filled.get_many([]) == []
    with pytest.raises(TypeError):
        filled.get_many(["a/1", 3])


def test_get_many_reports_expired_keys_as_none(db_path: str) -> None:
    with vantorel.open(db_path, default_ttl_seconds=1) as store:
        store.put("k", "v")
        assert store.get_many(["k"]) == [b"v"]
    # The TTL is measured from creation, on the real clock.
    subprocess.run([sys.executable, "-c", "import time; time.sleep(2.1)"], check=True)
    with vantorel.open(db_path, default_ttl_seconds=1) as store:
        assert store.get_many(["k", "k"]) == [None, None]
        # Walks yield only keys that read back; counts still include it.
        assert list(store.items()) == []
        assert list(store.keys()) == []
        assert store.count_keys() == 1


def test_walks_yield_in_byte_order_by_prefix(filled: vantorel.Store) -> None:
    assert list(filled) == ["a/1", "a/2", "b", BINARY]
    assert list(filled.keys("a/")) == ["a/1", "a/2"]
    assert list(filled.keys(b"name-")) == [BINARY]
    assert list(filled.values("a/", decode=True)) == ["one", "two"]
    assert dict(filled.items()) == {"a/1": b"one", "a/2": b"two", "b": b"bee", BINARY: b"\x00bin"}
    # Every yielded key reads back, binary ones included.
    assert [filled[k] for k in filled.keys()] == list(filled.values())
    assert list(filled.keys("zz")) == []


@pytest.mark.embedded_only(
    "a remote walk's keys are of one snapshot, but it reads each chunk's values when it fetches them"
)
def test_walk_sees_its_snapshot_while_the_store_changes(store: vantorel.Store) -> None:
    # More keys than one chunk, so that the walk fetches again after the changes.
    for i in range(3000):
        store.put(f"k{i:05}", str(i))
    items = store.items(decode=True)
    assert next(items) == ("k00000", "0")
    store.delete("k02999")
    store.put("k00001", "changed")
    store.put("k99999", "new")
    walked = list(items)
    assert len(walked) == 2999
    assert walked[0] == ("k00001", "1")
    assert walked[-1] == ("k02999", "2999")
    assert list(store.keys())[-2:] == ["k02998", "k99999"]


@pytest.mark.embedded_only("a reader opens the store's directory, which the server holds")
def test_reader_walks_its_refreshed_state(store: vantorel.Store, db_path: str) -> None:
    store.put_many({"a": b"1", "b": b"2"})
    with vantorel.open(db_path, read_only=True) as reader:
        assert list(reader.items()) == [("a", b"1"), ("b", b"2")]
        store.put("c", b"3")
        reader.refresh()
        assert list(reader.keys()) == ["a", "b", "c"]
        assert reader.get_many(["c", "z"]) == [b"3", None]


def test_closing_ends_live_walks(db_path: str) -> None:
    store = vantorel.open(db_path)
    for i in range(2000):
        store.put(f"k{i}", "v")
    walks = [store.keys(), store.items(), iter(store)]
    next(walks[0])
    next(walks[1])
    store.close()
    for walk in walks:
        with pytest.raises(ValueError, match="^Store is closed$"):
            next(walk)
    # A store reopened on the same path is not disturbed by the old walks.
    del walks
    with vantorel.open(db_path) as again:
        assert len(list(again)) == 2000


def test_close_during_walks_on_threads_does_not_crash() -> None:
    code = textwrap.dedent(
        """
        import tempfile, threading, vantorel
        store = vantorel.open(tempfile.mkdtemp() + "/db")
        for i in range(5000):
            store.put(f"k{i}", "v" * 100)
        errors = []
        def walk():
            try:
                for _ in range(50):
                    for _ in store.items():
                        pass
            except ValueError as error:
                errors.append(str(error))
        threads = [threading.Thread(target=walk) for _ in range(2)]
        for t in threads:
            t.start()
        store.close()
        for t in threads:
            t.join()
        assert set(errors) <= {"Store is closed"}, errors
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_put_of_bytes_stores_the_exact_bytes(store: vantorel.Store) -> None:
    value = bytes(range(256)) * 10

    class Sub(bytes):
        pass

    store.put("k", value)
    store.put("s", Sub(b"sub"))
    assert store.get("k") == value
    assert store["s"] == b"sub"


def test_open_applies_settings_over_options(db_path: str) -> None:
    options = vantorel.Options()
    options.max_retries = 0
    options.enable_gc = False
    with vantorel.open(db_path, options, enable_gc=True, lru_update_interval_seconds=5) as store:
        with pytest.raises(vantorel.TimedOutError):
            store.put("k", "v")
    assert options.enable_gc is False, "the caller's options are left alone"
    assert options.lru_update_interval_seconds == 3600


@pytest.mark.parametrize(
    ("settings", "error", "match"),
    [
        ({"nope": 1}, TypeError, "'nope'.*valid names: block_cache_bytes, .*enable_gc"),
        ({"max_retries": "x"}, TypeError, "^max_retries cannot take 'x'$"),
        ({"default_ttl_seconds": -1}, TypeError, "^default_ttl_seconds cannot take -1$"),
        ({"normalization_mode": 2}, TypeError, "^normalization_mode"),
    ],
)
def test_open_rejects_bad_settings(db_path: str, settings: dict, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        vantorel.open(db_path, **settings)
