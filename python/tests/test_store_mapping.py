"""A Store where generic code expects a mapping: the MutableMapping contract,
shelve over a store, exact len() and bool()."""

from __future__ import annotations

import collections.abc
import shelve
import types
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import vantorel
from vantorel import NotFoundError, Store, _mapping

# Each test of the `store` fixture runs on a Store in a directory and on one
# in PostgreSQL.
STORE_KINDS = ("embedded", "postgresql")

MISSING_KEY_CALLS: dict[str, Callable[[Store], object]] = {
    "getitem": lambda s: s["absent"],
    "delitem": lambda s: s.__delitem__("absent"),
    "pop": lambda s: s.pop("absent"),
    "get": lambda s: s.get("absent"),
}


@pytest.mark.parametrize("call", MISSING_KEY_CALLS.values(), ids=MISSING_KEY_CALLS.keys())
def test_a_missing_key_raises_a_key_error(store: Store, call: Callable[[Store], object]) -> None:
    with pytest.raises(KeyError) as raised:
        call(store)
    assert isinstance(raised.value, NotFoundError)
    assert isinstance(raised.value, vantorel.VantorelError)


def test_not_found_keeps_its_plain_message(store: Store) -> None:
    with pytest.raises(NotFoundError) as raised:
        store["absent"]
    assert str(raised.value) == "Key not found: absent"
    assert raised.value.args == ("Key not found: absent",)
    assert NotFoundError.__module__ == "vantorel"


@pytest.fixture
def shelf(store: Store) -> Iterator[shelve.Shelf[object]]:
    with shelve.Shelf(store) as opened:  # type: ignore[arg-type]
        yield opened


def test_shelve_over_a_store(shelf: shelve.Shelf[object]) -> None:
    with pytest.raises(KeyError):
        shelf["absent"]
    assert shelf.pop("absent", "default") == "default"
    assert shelf.get("absent") is None
    shelf["record"] = {"n": 1}
    shelf["record"] = {"n": 2}
    assert len(shelf) == 1
    assert shelf["record"] == {"n": 2}
    del shelf["record"]
    assert len(shelf) == 0
    assert "record" not in shelf


def test_len_and_bool_count_each_key_once(store: Store) -> None:
    store.put("k", "1")
    store.put("k", "2")
    assert (len(store), bool(store)) == (1, True)
    store.delete("k")
    assert (len(store), bool(store)) == (0, False)
    for round_ in range(3):
        for i in range(200):
            store[f"key{i}"] = f"value{i}-{round_}"
    for i in range(0, 200, 2):
        del store[f"key{i}"]
    assert len(store) == store.count_keys() == 100


def test_len_counts_keys_whose_expiry_passed_as_count_keys_does(store: Store) -> None:
    store.put("gone", "v", expire_at=1.0)  # expired at once
    store.put("live", "v")
    assert len(store) == store.count_keys() == 2
    assert store.expire() == 1
    assert len(store) == store.count_keys() == 1


def test_len_of_a_store_opened_again_and_of_a_reader(db_path: str) -> None:
    with vantorel.open(db_path) as writer:
        writer.update({"a": b"1", "b": b"2"})
    with vantorel.open(db_path) as writer:
        assert len(writer) == 2
        writer["c"] = b"3"
        writer.flush()
        with vantorel.open(db_path, read_only=True) as reader:
            assert len(reader) == 3
            writer.update(d=b"4", e=b"5")
            del writer["a"]
            writer.flush()
            assert len(reader) == 3
            reader.refresh()
            assert len(reader) == 4 and sorted(reader) == ["b", "c", "d", "e"]


def test_a_store_is_a_mutable_mapping(store: Store) -> None:
    assert isinstance(store, collections.abc.MutableMapping)
    assert issubclass(Store, collections.abc.Mapping)


def test_clear_removes_every_key_in_batches(
    store: Store, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(_mapping, "_CLEAR_BATCH", 7)
    store.update({f"k{i:02}": b"v" for i in range(30)})
    store.put("expired", "v", expire_at=1.0)
    store.clear()
    assert (len(store), store.count_keys(), bool(store)) == (0, 0, False)
    with pytest.raises(TypeError):
        store.clear(None)  # type: ignore[call-arg]


def test_popitem_takes_keys_in_order_until_empty(store: Store) -> None:
    store.update({"b": b"2", "a": b"1"})
    store.put("expired", "v", expire_at=1.0)
    assert store.popitem() == ("a", b"1")
    assert store.popitem() == ("b", b"2")
    with pytest.raises(KeyError):
        store.popitem()


EQUALITY_CASES = {
    "same": ({"a": b"1", "b": b"2"}, True),
    "other-value": ({"a": b"1", "b": b"3"}, False),
    "str-value": ({"a": "1", "b": b"2"}, False),
    "missing-key": ({"a": b"1"}, False),
    "extra-key": ({"a": b"1", "b": b"2", "c": b"3"}, False),
}


@pytest.mark.parametrize(("other", "equal"), EQUALITY_CASES.values(), ids=EQUALITY_CASES.keys())
def test_equality_with_any_mapping(store: Store, other: dict[str, Any], equal: bool) -> None:
    store.update({"a": b"1", "b": b"2"})
    assert (store == other) is equal
    assert (store != other) is not equal
    assert (store == collections.UserDict(other)) is equal


def test_equality_between_stores_and_with_non_mappings(store: Store, tmp_path: Path) -> None:
    store["a"] = b"1"
    with vantorel.open(tmp_path / "other") as other:
        assert store != other
        other["a"] = b"1"
        assert store == other
        assert hash(store) != hash(other)  # handles, hashed by identity
    assert store != [("a", b"1")]


class KeysAndGetitem:
    """Not a Mapping: only what dict.update looks for."""

    def keys(self) -> list[str]:
        return ["k", "l"]

    def __getitem__(self, key: str) -> bytes:
        return key.encode() * 2


UPDATE_FORMS: dict[str, tuple[tuple[Any, ...], dict[str, Any], dict[str, bytes]]] = {
    "nothing": ((), {}, {}),
    "mapping": (({"a": b"1"},), {}, {"a": b"1"}),
    "keywords": ((), {"x": b"1", "y": "2"}, {"x": b"1", "y": b"2"}),
    "pairs-then-keywords": (([("x", b"1"), ("y", b"2")],), {"x": b"3"}, {"x": b"3", "y": b"2"}),
    # A function makes the iterator afresh for each kind of store.
    "iterator-of-lists": ((lambda: iter([["p", b"1"]]),), {}, {"p": b"1"}),
    "keys-and-getitem": ((KeysAndGetitem(),), {}, {"k": b"kk", "l": b"ll"}),
    "items-view": (({"i": b"1"}.items(),), {}, {"i": b"1"}),
}


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"), UPDATE_FORMS.values(), ids=UPDATE_FORMS.keys()
)
def test_update_takes_what_dict_update_takes(
    store: Store, args: tuple[Any, ...], kwargs: dict[str, Any], expected: dict[str, bytes]
) -> None:
    store.update(*(arg() if isinstance(arg, types.FunctionType) else arg for arg in args), **kwargs)
    assert dict(store.items()) == expected


UPDATE_ERRORS: dict[str, tuple[Any, type[Exception], str]] = {
    "long-item": ([("a", b"1", b"2")], ValueError, "element #0 has length 3; 2 is required"),
    "short-item": ([("a", b"1"), ("b",)], ValueError, "element #1 has length 1; 2 is required"),
    "not-a-sequence": ([5], TypeError, "element #0 to a sequence"),
    "not-iterable": (42, TypeError, "not iterable"),
    "bad-value": ({"a": 1}, TypeError, "value must be bytes or str"),
}


@pytest.mark.parametrize(
    ("other", "error", "message"), UPDATE_ERRORS.values(), ids=UPDATE_ERRORS.keys()
)
def test_update_refuses_what_dict_update_refuses_and_writes_nothing(
    store: Store, other: Any, error: type[Exception], message: str
) -> None:
    store["kept"] = b"v"
    with pytest.raises(error, match=message):
        store.update(other)
    assert dict(store.items()) == {"kept": b"v"}


class DictStore(_mapping.StoreMapping):
    """A store written in Python over a dict, with the public methods the
    mapping extras use; `on_delete_many` runs before each delete_many."""

    def __init__(self) -> None:
        self.data: dict[str, bytes] = {}
        self.on_delete_many: Callable[[], None] = lambda: None

    def list_keys(self, limit: int = 0) -> list[str]:
        return sorted(self.data)[: limit or None]

    def keys(self) -> Iterator[str]:
        return iter(sorted(self.data))

    def items(self) -> Iterator[tuple[str, bytes]]:
        return iter(sorted(self.data.items()))

    def delete(self, key: str) -> None:
        del self.data[key]

    def delete_many(self, keys: list[str]) -> None:
        self.on_delete_many()
        if any(key not in self.data for key in keys):
            raise KeyError(keys)
        for key in keys:
            del self.data[key]

    def pop(self, key: str, default: object) -> object:
        return self.data.pop(key, default)

    def put_many(self, pairs: list[tuple[str, bytes]]) -> None:
        self.data.update(pairs)


def test_clear_goes_on_when_another_writer_removes_a_key_first() -> None:
    store = DictStore()
    store.update({"a": b"1", "b": b"2", "c": b"3"})
    store.on_delete_many = lambda: store.data.pop("b")
    store.clear()
    assert store.data == {}


def test_the_extras_serve_a_store_written_in_python() -> None:
    _mapping.register(DictStore)
    store = DictStore()
    store.update([("b", b"2")], a=b"1")
    assert isinstance(store, collections.abc.MutableMapping)
    assert store == {"a": b"1", "b": b"2"}
    assert store.popitem() == ("a", b"1")
