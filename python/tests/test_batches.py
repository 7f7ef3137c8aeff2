"""Batch writes: WriteBatch, Store.write, batch(), put_many, update and
delete_many apply all their operations atomically, or nothing."""

from __future__ import annotations

import pytest

import vantorel

# Each test of the `store` fixture runs on a Store, on a RemoteStore and on
# a Store in PostgreSQL.
STORE_KINDS = ("embedded", "remote", "postgresql")


def contents(store: vantorel.Store) -> dict[str, bytes]:
    return {key: store.get(key) for key in store.list_keys()}


def test_write_batch_stages_copies_and_is_reusable(store: vantorel.Store) -> None:
    batch = vantorel.WriteBatch()
    value = bytearray(b"ignored")  # not a value type: refused when staged
    with pytest.raises(TypeError):
        batch.put("k", value)
    batch.put("a", b"same")
    batch.put(b"b", "same")
    batch.delete("gone")
    assert len(batch) == 3
    batch.clear()
    batch.put("a", b"same")
    batch.put(b"b", "same")
    store.write(batch)
    assert contents(store) == {"a": b"same", "b": b"same"}
    assert store.get_object_id("a") == store.get_object_id("b")
    assert len(batch) == 2  # left as it was: it can be written again
    store.delete("a")
    store.write(batch)
    assert contents(store) == {"a": b"same", "b": b"same"}


def test_failing_write_changes_nothing(store: vantorel.Store) -> None:
    store.put("kept", b"v")
    batch = vantorel.WriteBatch()
    batch.put("new", b"x")
    batch.delete("kept")
    batch.delete("missing")
    with pytest.raises(vantorel.NotFoundError, match="missing"):
        store.write(batch)
    assert contents(store) == {"kept": b"v"}


@pytest.mark.parametrize(
    "items",
    [
        {"a": b"1", "b": "2"},
        [("a", b"1"), (b"b", "2")],
        # Made afresh for each kind of store: a generator is used up once.
        lambda: (pair for pair in [("a", b"1"), ("b", b"2")]),
        [(bytearray(b"a"), b"1"), ("b", "2")],  # keys as put takes them
    ],
    ids=["mapping", "pairs", "generator", "bytearray key"],
)
def test_put_many_takes_mappings_and_pairs(store: vantorel.Store, items) -> None:
    store.put_many(items() if callable(items) else items)
    assert contents(store) == {"a": b"1", "b": b"2"}


SHORT_PAIR = [("a", b"1"), ("b",)]


@pytest.mark.parametrize(
    "items",
    [[("a", b"1"), ("b", 2)], [("a", b"1"), (3, b"x")], SHORT_PAIR, [("a", b"1"), 5]],
    ids=["bad value", "bad key", "short pair", "not a pair"],
)
@pytest.mark.parametrize("method", ["put_many", "update"])
def test_bad_item_raises_type_error_and_writes_nothing(
    store: vantorel.Store, method: str, items
) -> None:
    # update raises what dict.update raises for an item of another length.
    error = ValueError if method == "update" and items is SHORT_PAIR else TypeError
    with pytest.raises(error):
        getattr(store, method)(items)
    assert contents(store) == {}


TEXTS = ["ab", b"ab", bytearray(b"ab")]
KEYS_EXPECTED = "^keys must be an iterable of keys, not "
PAIRS_EXPECTED = "^items must be a mapping or an iterable of \\(key, value\\) pairs, not "
PAIR_EXPECTED = "^items must be \\(key, value\\) pairs, not "


@pytest.mark.parametrize("text", TEXTS, ids=lambda text: type(text).__name__)
@pytest.mark.parametrize(
    ("call", "expected"),
    [
        (lambda s, text: s.put_many(text), PAIRS_EXPECTED),
        (lambda s, text: s.update(text), PAIRS_EXPECTED),
        (lambda s, text: s.put_many([("c", b"3"), text]), PAIR_EXPECTED),
        (lambda s, text: s.update(iter([text])), PAIR_EXPECTED),
        (lambda s, text: s.delete_many(text), KEYS_EXPECTED),
        (lambda s, text: s.get_many(text), KEYS_EXPECTED),
    ],
    ids=["put_many", "update", "put_many pair", "update pair", "delete_many", "get_many"],
)
def test_text_where_a_collection_is_expected_is_refused(
    store: vantorel.Store, call, expected: str, text
) -> None:
    # Iterating would take the text apart: "ab" into the keys "a" and "b",
    # or into the pair a -> b.
    store.update({"a": b"1", "b": b"2"})
    with pytest.raises(TypeError, match=expected + type(text).__name__ + "$"):
        call(store, text)
    assert contents(store) == {"a": b"1", "b": b"2"}


def test_delete_many_is_all_or_nothing(store: vantorel.Store) -> None:
    store.update({"a": b"1", "b": b"2", "c": b"3"})
    with pytest.raises(vantorel.NotFoundError):
        store.delete_many(["a", "missing"])
    assert sorted(contents(store)) == ["a", "b", "c"]
    store.delete_many(key for key in ["a", bytearray(b"b")])
    assert contents(store) == {"c": b"3"}


def test_batch_block_writes_on_success_and_discards_on_error(store: vantorel.Store) -> None:
    with store.batch() as batch:
        batch.put("a", b"1")
        batch.put("b", b"2")
        assert contents(store) == {}  # nothing before the block ends
    assert contents(store) == {"a": b"1", "b": b"2"}
    with pytest.raises(KeyError), store.batch() as batch:
        batch.delete("a")
        raise KeyError("abandon")
    assert contents(store) == {"a": b"1", "b": b"2"}


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.write(vantorel.WriteBatch()),
        lambda s: s.batch(),
        lambda s: s.put_many({"a": 1}),
        lambda s: s.update([]),
        lambda s: s.delete_many([]),
    ],
    ids=["write", "batch", "put_many", "update", "delete_many"],
)
def test_closed_store_is_reported_first(closed_store: vantorel.Store, call) -> None:
    with pytest.raises(ValueError, match="Store is closed"):
        call(closed_store)
