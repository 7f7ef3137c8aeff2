"""vantorel with default options."""

from contextlib import contextmanager
from pathlib import Path

import servers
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


def handle(store: vantorel.Store | vantorel.RemoteStore) -> SharedHandle:
    """An open store of any kind behind the contestants' surface (W13, W14)."""
    return SharedHandle(
        store,
        put_batch=store.put_many,
        get_batch=store.get_many,
        items=store.items,
        list_keys=store.list_keys,
    )


def open_shared(path: Path) -> SharedHandle:
    """The store of `path` through its server (W13)."""
    return handle(vantorel.open(str(path), shared=True))


@contextmanager
def serve_shared(path: Path):
    """`vantorel serve PATH` with its default options, what the first
    shared open would start, but stopped by the benchmark when done
    rather than by its idle timer (W13)."""
    server, _ = servers.vantorel_serve(path)
    with server:
        yield


def open_reader(path: Path) -> vantorel.Store:
    """A read-only store beside the writer of `path` (W8 only)."""
    return vantorel.open(str(path), read_only=True)


async def open_async(path: Path) -> vantorel.aio.AsyncStore:
    """The store of `path` for asyncio, its calls on the store's own pool (W10)."""
    return await vantorel.aio.open(str(path))
