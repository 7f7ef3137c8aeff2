"""vantorel with default options."""

from pathlib import Path

import vantorel
import vantorel.aio

from . import SharedHandle

SETTINGS = "default options (access tracking on, GC on); batched reads with get_many"


def open_store(path: Path) -> SharedHandle:
    # The binding releases the interpreter lock around each call.
    store = vantorel.open(str(path))
    return SharedHandle(
        store,
        put_batch=store.put_many,
        get_batch=store.get_many,
        items=store.items,
        list_keys=store.list_keys,
        put_expiring=lambda key, value, seconds: store.put(key, value, ttl=seconds),
        settle=store.compact,
    )


def open_reader(path: Path) -> vantorel.Store:
    """A read-only store beside the writer of `path` (W8 only)."""
    return vantorel.open(str(path), read_only=True)


async def open_async(path: Path) -> vantorel.aio.AsyncStore:
    """The store of `path` for asyncio, its calls on the store's own pool (W10)."""
    return await vantorel.aio.open(str(path))
