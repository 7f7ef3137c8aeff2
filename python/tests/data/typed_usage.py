"""A user's typed code over vantorel: test_typing.py checks it with
mypy --strict, so the stubs give each call its precise type."""

from __future__ import annotations

from collections.abc import MutableMapping
from pathlib import Path
from typing import assert_type

import vantorel
import vantorel.aio


def total_length(mapping: MutableMapping[str | bytes, bytes]) -> int:
    return sum(len(value) for value in mapping.values())


def use(path: Path) -> None:
    with vantorel.Store.open(path) as store:
        store.put("a", "1")
        store["b"] = b"2"
        assert_type(store.get("a"), bytes)
        assert_type(store.get("a", decode=True), str)
        assert_type(store.get("a", None), bytes | None)
        assert_type(store.get("a", b"", decode=True), str | bytes)
        assert_type(store["a"], bytes)
        assert_type(store.pop("a", None), bytes | None)
        assert_type(store.setdefault("c", "3"), bytes)
        assert_type(store.get_many(["a", "b"]), list[bytes | None])
        assert_type(store.list_keys(), list[str | bytes])
        for key, value in store.items():
            assert_type(key, str | bytes)
            assert_type(value, bytes)
        assert_type(list(store.keys(prefix="a")), list[str | bytes])
        assert_type(list(store.values(decode=True)), list[str])
        assert_type(list(store), list[str | bytes])
        assert_type(len(store), int)
        assert_type(total_length(store), int)
        store.update({"d": b"4"}, e="5")
        store.update([("f", b"6")])
        assert_type(store.popitem(), tuple[str | bytes, bytes])
        assert_type(store == {"g": b"7"}, bool)
        store.clear()

        @store.memoize(ttl=60)
        def square(n: int) -> int:
            return n * n

        assert_type(square(3), int)
        assert_type(square.cache_key(3), str)
        assert_type(square.forget(3), bool)

    try:
        vantorel.Store.open(path, read_only=True)["absent"]
    except KeyError as error:
        assert_type(error, KeyError)


async def use_async(path: Path) -> None:
    async with vantorel.aio.open(path) as store:
        assert_type(store, vantorel.aio.AsyncStore)
        assert_type(await store.get("a"), bytes)
        assert_type(await store.get("a", None), bytes | None)
        assert_type(await store.list_keys(), list[str | bytes])

        @store.memoize()
        async def double(n: int) -> int:
            return 2 * n

        assert_type(await double(2), int)
        assert_type(await double.forget(2), bool)
    opened = await vantorel.aio.open(path)
    await opened.close()
