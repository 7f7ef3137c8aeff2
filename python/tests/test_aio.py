"""vantorel.aio: coroutine calls on the store's pool, close and cancellation
around calls in flight, async walks.

Calls are held in flight deterministically by giving them an iterable that
waits on a threading.Event: the store consumes it on a pool thread. Every
test runs under asyncio.wait_for, so a fault fails instead of hanging.
"""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Awaitable, Callable, Iterator
from typing import Any, TypeVar

import pytest

import vantorel
import vantorel.aio
from vantorel.aio import AsyncStore

# Each test that opens `db_path` runs on a directory and on PostgreSQL.
LOCATION_KINDS = ("embedded", "postgresql")

T = TypeVar("T")

TIMEOUT_S = 30


def run(test: Callable[[], Awaitable[T]]) -> T:
    return asyncio.run(asyncio.wait_for(test(), TIMEOUT_S))


class Gate:
    """An iterable that signals when the pool thread reaches it, then waits
    to be opened before yielding its items."""

    def __init__(self, items: list[Any]) -> None:
        self.items = items
        self.reached = threading.Event()
        self.opened = threading.Event()

    def __iter__(self) -> Iterator[Any]:
        self.reached.set()
        if not self.opened.wait(TIMEOUT_S):
            raise TimeoutError("gate never opened")
        yield from self.items

    async def wait_reached(self) -> None:
        while not self.reached.is_set():
            await asyncio.sleep(0.005)


@pytest.mark.rocksdb_only("it takes a checkpoint, a copy of the store's directory")
def test_every_call_is_a_coroutine_of_the_sync_method(db_path: str, tmp_path: Any) -> None:
    async def main() -> None:
        async with await vantorel.aio.open(db_path, enable_gc=True) as store:
            await store.put("a", "1")
            await store.put_many({"b": "2", "c": "1"})
            assert await store.get("a") == b"1"
            assert await store.get("zz", None) is None
            assert await store.get("b", decode=True) == "2"
            assert await store.get_many(["a", "zz"]) == [b"1", None]
            assert await store.contains("a") and not await store.contains("zz")
            assert await store.add("a", "x") is False
            assert await store.setdefault("d", "4") == b"4"
            assert await store.pop("d") == b"4"
            assert await store.pop("d", "gone") == "gone"
            await store.delete_many(["c"])
            await store.delete("b")
            assert await store.count_keys() == 1
            assert await store.count_unique_values() == 1
            assert await store.list_keys() == ["a"]
            assert (await store.verify(deep=True))["problems"] == []
            await store.checkpoint(tmp_path / "copy")
            assert await store.sweep() == 0
            assert await store.sweep_keys() == 0
            await store.compact()
            await store.flush()
            with pytest.raises(vantorel.NotFoundError):
                await store.get("zz")
        assert store.closed
        with vantorel.open(str(tmp_path / "copy")) as copy:
            assert copy.get("a") == b"1"

    run(main)


def test_expiry_coroutines(db_path: str) -> None:
    future, past = 4_102_444_800, 1_000_000_000

    async def main() -> None:
        async with await vantorel.aio.open(db_path) as store:
            await store.put("a", "1", expire_at=future)
            await store.put_many({"b": "2"}, expire_at=past)
            assert await store.add("b", "3", ttl=60) is True
            assert await store.setdefault("c", "4", expire_at=past) == b"4"
            assert await store.expire_time("a") == future
            assert await store.touch("a") is True
            assert await store.expire_time("a") is None
            assert await store.touch("c", ttl=60) is False
            assert await store.expire() == 1
            assert await store.list_keys() == ["a", "b"]

            @store.memoize(name="one", expire_at=past)
            async def one() -> int:
                return 1

            await one()
            assert not await store.contains(one.cache_key())

    run(main)


def test_a_gather_of_many_gets_sees_every_value(db_path: str) -> None:
    async def main() -> None:
        async with await vantorel.aio.open(db_path, max_workers=4) as store:
            await store.put_many({f"k{i}": f"v{i}" for i in range(500)})
            values = await asyncio.gather(*(store.get(f"k{i}", decode=True) for i in range(500)))
            assert values == [f"v{i}" for i in range(500)]

    run(main)


def test_racing_adds_and_setdefaults_in_a_gather_have_one_winner(db_path: str) -> None:
    async def main() -> None:
        async with await vantorel.aio.open(db_path, max_workers=8) as store:
            added = await asyncio.gather(*(store.add("k", f"v{i}") for i in range(32)))
            assert added.count(True) == 1
            assert await store.get("k") == f"v{added.index(True)}".encode()
            seen = await asyncio.gather(*(store.setdefault("s", f"s{i}") for i in range(32)))
            assert len(set(seen)) == 1 and seen[0] == await store.get("s")

    run(main)


def test_close_waits_for_calls_in_flight_then_refuses_new_ones(db_path: str) -> None:
    gate = Gate(["k"])

    async def main() -> None:
        store = await vantorel.aio.open(db_path)
        await store.put("k", "v")
        in_flight = asyncio.create_task(store.get_many(gate))
        await gate.wait_reached()
        closing = asyncio.create_task(store.close())
        await asyncio.sleep(0.05)
        assert not closing.done()  # waiting for get_many
        with pytest.raises(ValueError, match="Store is closed"):
            await store.get("k")
        gate.opened.set()
        assert await in_flight == [b"v"]
        await closing
        assert store.store.closed
        await store.close()  # again: nothing more to do

    run(main)


def test_a_put_many_cancelled_while_running_is_applied_whole(db_path: str) -> None:
    items = [(f"k{i}", f"v{i}") for i in range(100)]
    gate = Gate(items)

    async def main() -> None:
        async with await vantorel.aio.open(db_path) as store:
            writing = asyncio.create_task(store.put_many(gate))
            await gate.wait_reached()
            writing.cancel()
            gate.opened.set()
            with pytest.raises(asyncio.CancelledError):
                await writing
        # close waited for the write to finish

    run(main)
    with vantorel.open(db_path) as store:
        assert store.get_many(key for key, _ in items) == [v.encode() for _, v in items]


def test_a_put_many_cancelled_before_it_starts_writes_nothing(db_path: str) -> None:
    blocker = Gate(["x"])

    async def main() -> None:
        async with await vantorel.aio.open(db_path, max_workers=1) as store:
            busy = asyncio.create_task(store.get_many(blocker))
            await blocker.wait_reached()
            queued = asyncio.create_task(store.put_many({"a": "1", "b": "2"}))
            await asyncio.sleep(0.01)  # submitted behind the busy worker
            queued.cancel()
            await asyncio.sleep(0.01)  # the cancellation reaches the pool's queue
            blocker.opened.set()
            assert await busy == [None]
            with pytest.raises(asyncio.CancelledError):
                await queued

    run(main)
    with vantorel.open(db_path) as store:
        assert store.count_keys() == 0


def test_async_walks_yield_every_entry_in_key_order(db_path: str) -> None:
    entries = {f"k{i:05}": f"v{i}" for i in range(2500)}  # three chunks

    async def main() -> None:
        async with await vantorel.aio.open(db_path) as store:
            await store.put_many(entries)
            await store.put("other", "x")
            items = [item async for item in store.items(prefix="k", decode=True)]
            assert items == sorted(entries.items())
            assert [k async for k in store] == [*sorted(entries), "other"]
            assert len([v async for v in store.values()]) == len(entries) + 1

    run(main)


def test_closing_the_store_ends_an_async_walk(db_path: str) -> None:
    async def main() -> None:
        store = await vantorel.aio.open(db_path)
        await store.put_many({f"k{i}": "v" for i in range(10)})
        walk = store.keys()
        assert await walk.__anext__() == "k0"
        await store.close()
        with pytest.raises(ValueError, match="Store is closed"):
            await walk.__anext__()

    run(main)


def test_a_cancelled_walk_step_loses_no_entries(db_path: str) -> None:
    async def main() -> None:
        async with await vantorel.aio.open(db_path) as store:
            await store.put_many({f"k{i}": "v" for i in range(10)})
            walk = store.keys()
            step = asyncio.create_task(walk.__anext__())
            await asyncio.sleep(0)  # the fetch is submitted
            step.cancel()
            with pytest.raises(asyncio.CancelledError):
                await step
            assert [key async for key in walk] == [f"k{i}" for i in range(10)]

    run(main)


WRITES: dict[str, Callable[[AsyncStore], Awaitable[Any]]] = {
    "put": lambda s: s.put("k", "new"),
    "delete": lambda s: s.delete("k"),
    "add": lambda s: s.add("n", "new"),
    "pop": lambda s: s.pop("k"),
    "setdefault": lambda s: s.setdefault("n", "new"),
    "put_many": lambda s: s.put_many({"k": "new"}),
    "delete_many": lambda s: s.delete_many(["k"]),
    "sweep": lambda s: s.sweep(),
    "put-with-ttl": lambda s: s.put("k", "new", ttl=60),
    "touch": lambda s: s.touch("k", ttl=60),
    "expire": lambda s: s.expire(),
    "sweep_keys": lambda s: s.sweep_keys(),
    "compact": lambda s: s.compact(),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_read_only_async_store_refuses_writes(
    db_path: str, write: Callable[[AsyncStore], Awaitable[Any]]
) -> None:
    with vantorel.open(db_path) as writer:
        writer.put("k", "old")

    async def main() -> None:
        async with await vantorel.aio.open(db_path, read_only=True) as store:
            assert store.read_only
            with pytest.raises(vantorel.ReadOnlyError):
                await write(store)
            assert await store.get("k") == b"old"

    run(main)


def test_open_refuses_a_pool_without_workers(db_path: str) -> None:
    with pytest.raises(ValueError, match="max_workers"):
        run(lambda: vantorel.aio.open(db_path, max_workers=0))


def test_open_passes_settings_errors_on(db_path: str) -> None:
    with pytest.raises(TypeError, match="unknown settings 'no_such'"):
        run(lambda: vantorel.aio.open(db_path, no_such=1))


def test_async_store_memoize_caches_async_functions(db_path: str) -> None:
    calls = []

    async def main() -> None:
        async with await vantorel.aio.open(db_path) as store:

            @store.memoize(name="double")
            async def double(x: int) -> int:
                calls.append(x)
                return 2 * x

            assert [await double(2), await double(2)] == [4, 4]
            assert await double.forget(2) is True
            assert await double(2) == 4
            assert await store.contains(double.cache_key(2))
            with pytest.raises(TypeError, match="async def"):
                store.memoize()(lambda x: x)

    run(main)
    assert calls == [2, 2]


def test_open_works_awaited_and_as_an_async_context_manager(db_path: str) -> None:
    async def main() -> None:
        async with vantorel.aio.open(db_path) as store:
            assert isinstance(store, AsyncStore)
            await store.put("a", "1")
            await store.put(b"\xff", "2")
            # A key that is not UTF-8 is listed as bytes, as walks yield it.
            assert await store.list_keys() == ["a", b"\xff"]
        assert store.closed
        store = await vantorel.aio.open(db_path, read_only=True)
        try:
            assert await store.get("a") == b"1"
        finally:
            await store.close()

    run(main)
