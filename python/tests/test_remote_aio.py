"""vantorel.aio.connect: RemoteStore's methods as coroutines, against a
store server of the test's own."""

from __future__ import annotations

import asyncio
from collections.abc import Iterator
from typing import Any

import pytest
import server_process

import vantorel
import vantorel.aio

TIMEOUT_S = 60


@pytest.fixture
def address(db_path: str) -> Iterator[str]:
    server_process.require_server()
    with server_process.serving(db_path) as server:
        yield server_process.address(server)


def run(coroutine: Any) -> Any:
    return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT_S))


def test_the_store_s_calls_as_coroutines(address: str) -> None:
    async def calls() -> list[Any]:
        async with await vantorel.aio.connect(address) as store:
            await store.put("k", "v")
            await store.put_many({f"p{i:04}": str(i) for i in range(1500)})
            results = [
                await store.get("k"),
                await store.get("missing", None),
                await store.contains("k"),
                await store.add("k", "other"),
                await store.setdefault("s", "new", decode=True),
                await store.get_many(["k", "missing"]),
                len([key async for key in store.keys("p")]),
                [item async for item in store.items("p000", decode=True)][:2],
                await store.list_keys(limit=2, prefix="p"),
                await store.pop("k"),
            ]
            with pytest.raises(vantorel.NotFoundError, match="^Key not found: k$"):
                await store.get("k")
        with pytest.raises(ValueError, match="^Store is closed$"):
            await store.get("k")
        return results

    assert run(calls()) == [
        b"v",
        None,
        True,
        False,
        "new",
        [b"v", None],
        1500,
        [("p0000", "0"), ("p0001", "1")],
        ["p0000", "p0001"],
        b"v",
    ]


def test_many_coroutines_at_once_share_one_connection_pool(address: str) -> None:
    async def calls() -> list[Any]:
        async with await vantorel.aio.connect(address) as store:
            await asyncio.gather(*(store.put(f"k{i}", str(i)) for i in range(200)))
            return await asyncio.gather(*(store.get(f"k{i}", decode=True) for i in range(200)))

    assert run(calls()) == [str(i) for i in range(200)]
