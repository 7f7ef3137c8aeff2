"""add, pop and setdefault: each one engine transaction, atomic against
other threads."""

from __future__ import annotations

import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest

import vantorel

# Each test of the `store` fixture runs on a Store, on a RemoteStore and on
# a Store in PostgreSQL.
STORE_KINDS = ("embedded", "remote", "postgresql")
# Tests that open `db_path` themselves run on a directory and on PostgreSQL.
LOCATION_KINDS = ("embedded", "postgresql")

THREADS = 8
# Seconds any one threaded test may take before it is reported as hung.
TIMEOUT_S = 60


@pytest.mark.parametrize(
    ("before", "value", "added", "after"),
    [
        (None, b"new", True, b"new"),
        (None, "text", True, b"text"),
        (b"old", b"new", False, b"old"),
        (b"same", b"same", False, b"same"),
    ],
    ids=["absent", "str-value", "present", "present-equal"],
)
def test_add_stores_only_into_an_absent_key(
    store: vantorel.Store, before: bytes | None, value: bytes | str, added: bool, after: bytes
) -> None:
    if before is not None:
        store.put("k", before)
    assert store.add("k", value) is added
    assert store.get("k") == after


@pytest.mark.parametrize(
    ("before", "decode", "expected"),
    [(None, False, b"new"), (None, True, "new"), (b"old", False, b"old"), (b"old", True, "old")],
    ids=["absent", "absent-decoded", "present", "present-decoded"],
)
def test_setdefault_returns_the_value_the_key_holds_after_it(
    store: vantorel.Store, before: bytes | None, decode: bool, expected: bytes | str
) -> None:
    if before is not None:
        store.put("k", before)
    assert store.setdefault("k", "new", decode=decode) == expected
    assert store.get("k", decode=decode) == expected


@pytest.mark.parametrize("decode", [False, True], ids=["bytes", "decoded"])
def test_setdefault_on_a_normalizing_store_returns_the_spelling_stored(
    db_path: str, decode: bool
) -> None:
    with vantorel.open(db_path, normalization_mode=vantorel.NormalizationMode.ASCII) as store:
        store.put("first", b"Hello World")
        held = store.setdefault("second", b"hello world", decode=decode)
        assert held == store.get("second", decode=decode)
        assert held == ("Hello World" if decode else b"Hello World")


def test_pop_returns_the_value_and_removes_the_key(store: vantorel.Store) -> None:
    store.put("k", "v")
    store.put("twin", "v")
    assert store.pop("k") == b"v"
    assert "k" not in store
    assert store.pop("twin", decode=True) == "v"
    assert store.count_unique_values() == 0  # the shared object is released


def test_pop_of_a_missing_key_raises_as_get_does(store: vantorel.Store) -> None:
    with pytest.raises(vantorel.NotFoundError, match="Key not found: k"):
        store.pop("k")


@pytest.mark.parametrize("default", [None, b"fallback", object()], ids=["none", "bytes", "object"])
def test_pop_of_a_missing_key_returns_the_default_itself(
    store: vantorel.Store, default: object
) -> None:
    assert store.pop("k", default) is default
    assert store.pop("k", default=default) is default


CALLS: dict[str, Callable[[vantorel.Store], Any]] = {
    "add": lambda s: s.add("k", "v"),
    "pop": lambda s: s.pop("k"),
    "pop-default": lambda s: s.pop("k", None),
    "setdefault": lambda s: s.setdefault("k", "v"),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_read_only_store_refuses_them(db_path: str, call: Callable[[vantorel.Store], Any]) -> None:
    with vantorel.open(db_path) as writer:
        writer.put("k", "old")
        with vantorel.open(db_path, read_only=True) as reader, pytest.raises(
            vantorel.ReadOnlyError
        ):
            call(reader)
        assert writer.get("k") == b"old"


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_closed_store_refuses_them(
    closed_store: vantorel.Store, call: Callable[[vantorel.Store], Any]
) -> None:
    with pytest.raises(ValueError, match="Store is closed"):
        call(closed_store)


@pytest.mark.parametrize("method", ["add", "setdefault"])
def test_a_value_that_is_not_bytes_or_str_is_a_type_error(
    store: vantorel.Store, method: str
) -> None:
    with pytest.raises(TypeError, match="value must be bytes or str"):
        getattr(store, method)("k", 1)
    assert "k" not in store


def _on_threads(work: Callable[[int], Any]) -> list[Any]:
    """work(0..THREADS-1), all released at once, in order of the index."""
    start = threading.Barrier(THREADS, timeout=TIMEOUT_S)

    def run(index: int) -> Any:
        start.wait()
        return work(index)

    with ThreadPoolExecutor(THREADS) as pool:
        futures = [pool.submit(run, i) for i in range(THREADS)]
        return [future.result(timeout=TIMEOUT_S) for future in futures]


@pytest.mark.parametrize("round_", range(5))
def test_racing_adds_and_setdefaults_have_one_winner(store: vantorel.Store, round_: int) -> None:
    key = f"k{round_}"
    added = _on_threads(lambda i: store.add(key, f"add{i}"))
    assert added.count(True) == 1
    winner = f"add{added.index(True)}".encode()
    assert store.get(key) == winner

    fresh = f"fresh{round_}"
    seen = _on_threads(lambda i: store.setdefault(fresh, f"set{i}"))
    assert len(set(seen)) == 1 and seen[0] == store.get(fresh)


def test_pop_racing_puts_hands_out_each_stored_value_at_most_once(store: vantorel.Store) -> None:
    puts_each = 200

    def work(index: int) -> list[bytes]:
        if index % 2 == 0:
            for n in range(puts_each):
                store.put("k", f"{index}-{n}")
            return []
        return [value for value in (store.pop("k", None) for _ in range(puts_each)) if value]

    popped = [value for values in _on_threads(work) for value in values]
    leftover = store.pop("k", None)
    popped += [leftover] if leftover is not None else []
    assert len(popped) == len(set(popped))
    assert store.count_keys() == 0
    assert store.count_unique_values() == 0  # no count left behind
    assert store.verify()["problems"] == []
