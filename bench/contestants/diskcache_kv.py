"""diskcache.Cache, default settings."""

import asyncio
from contextlib import nullcontext
from pathlib import Path

import diskcache

from . import SharedHandle

SETTINGS = (
    "default settings (SQLite in WAL mode, synchronous=NORMAL; values over 32 KiB in files);"
    " no batched read and no walk over values: both loop over get"
)


def open_store(path: Path) -> SharedHandle:
    # diskcache keeps a connection per thread itself.
    cache = diskcache.Cache(str(path))
    get = cache.get

    def put_batch(pairs):
        with cache.transact():
            for key, value in pairs:
                cache.set(key, value)

    def get_batch(keys):
        return [get(key) for key in keys]

    def items():
        # Iterating a Cache yields its keys only.
        return ((key, get(key)) for key in cache)

    return SharedHandle(
        cache,
        put=cache.set,
        put_batch=put_batch,
        get_batch=get_batch,
        items=items,
        list_keys=lambda: list(cache),
        put_expiring=lambda key, value, seconds: cache.set(key, value, expire=seconds),
    )


# Every process opens its own Cache on the one directory, with nothing to
# serve it (W13).
open_shared = open_store


def serve_shared(_path: Path) -> nullcontext:
    return nullcontext()


class _ExecutorCache:
    """diskcache from asyncio as its users reach it: each call through
    loop.run_in_executor on the loop's default pool (W10)."""

    def __init__(self, cache: diskcache.Cache) -> None:
        self._cache = cache

    async def get(self, key):
        return await asyncio.get_running_loop().run_in_executor(None, self._cache.get, key)

    async def put(self, key, value) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self._cache.set, key, value)

    async def close(self) -> None:
        self._cache.close()


async def open_async(path: Path) -> _ExecutorCache:
    return _ExecutorCache(diskcache.Cache(str(path)))
