"""vantorel.aio: a store for asyncio programs.

``await vantorel.aio.open(path)`` gives an :class:`AsyncStore`, whose methods
are the coroutine versions of :class:`vantorel.Store`'s. Each call runs the
synchronous method on a bounded thread pool that the store owns; the engine
releases the interpreter lock while it works, so calls from many coroutines
overlap and the event loop keeps running.

Example::

    async with vantorel.aio.open("/path/to/db") as store:
        await store.put("k", "v")
        values = await asyncio.gather(*(store.get(k, None) for k in keys))
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import itertools
import os
from collections.abc import Callable, Coroutine, Generator
from typing import Any, TypeVar

from . import _memoize
from ._remote_aio import AsyncRemoteStore, connect
from ._vantorel import Options, Store

__all__ = ["AsyncStore", "Opening", "open", "AsyncRemoteStore", "connect"]

T = TypeVar("T")

# Entries a walk moves from the engine to the event loop per pool call.
_CHUNK = 1024

# Matches the synchronous store's answer to a call after close.
_CLOSED_MESSAGE = "Store is closed"


# Counts the fork() calls this process descends through. A child holds a
# copy of each store's pool without its threads, which believes it has idle
# workers: a call queued there would wait for ever. Unlike a pid, the count
# cannot come back in a descendant.
_fork_generation = 0


def _count_fork() -> None:
    global _fork_generation
    _fork_generation += 1


os.register_at_fork(after_in_child=_count_fork)


def _default_workers() -> int:
    return min(32, (os.cpu_count() or 1) + 4)


def open(  # noqa: A001 - mirrors vantorel.open
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    options: Options | None = None,
    *,
    read_only: bool = False,
    max_workers: int | None = None,
    **settings: object,
) -> Opening:
    """Open or create the store at ``path`` for use from asyncio.

    Takes the arguments of :func:`vantorel.open`, plus ``max_workers``: the
    size of the store's thread pool, which bounds the calls running at once
    (default ``min(32, cpu_count + 4)``). The open itself runs off the
    event loop.

    Await the result for the :class:`AsyncStore`, or use it directly in
    ``async with``, which closes the store at the end of the block.
    """
    return Opening(
        _open(path, options, read_only=read_only, max_workers=max_workers, **settings)
    )


class Opening:
    """A store being opened, as :func:`open` returns it: ``await`` it for
    the :class:`AsyncStore`, or enter it with ``async with``. It opens the
    store once, whichever way it is used."""

    def __init__(self, opening: Coroutine[Any, Any, AsyncStore]) -> None:
        self._opening = opening

    def __await__(self) -> Generator[Any, None, AsyncStore]:
        return self._opening.__await__()

    async def __aenter__(self) -> AsyncStore:
        self._store = await self._opening
        return self._store

    async def __aexit__(self, *exc_info: object) -> None:
        await self._store.close()


async def _open(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    options: Options | None,
    *,
    read_only: bool,
    max_workers: int | None,
    **settings: object,
) -> AsyncStore:
    from . import open as open_sync

    workers = _default_workers() if max_workers is None else max_workers
    if workers < 1:
        raise ValueError(f"max_workers must be at least 1, not {workers}")
    pool = concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="vantorel-aio")
    try:
        opening = pool.submit(open_sync, path, options, read_only=read_only, **settings)
        store = await asyncio.wrap_future(opening)
    except BaseException:
        pool.shutdown(wait=False)
        raise
    return AsyncStore(store, pool)


def _settle(
    loop: asyncio.AbstractEventLoop,
    done: asyncio.Future[Any],
    call: Callable[..., Any],
    args: tuple[Any, ...],
    kwargs: dict[str, Any],
) -> None:
    """Runs `call` on a pool thread and hands its outcome to `done` on the
    loop. Lighter than asyncio.wrap_future, whose chained futures cost more
    than a quick engine call."""
    try:
        result = call(*args, **kwargs)
    except BaseException as error:  # handed to the awaiting coroutine
        loop.call_soon_threadsafe(_set_exception, done, error)
    else:
        loop.call_soon_threadsafe(_set_result, done, result)


def _run_here(call: Callable[..., T], *args: Any, **kwargs: Any) -> concurrent.futures.Future[T]:
    """A future already holding the outcome of `call`, run on this thread."""
    ran: concurrent.futures.Future[T] = concurrent.futures.Future()
    try:
        ran.set_result(call(*args, **kwargs))
    except BaseException as error:  # handed to the awaiting coroutine
        ran.set_exception(error)
    return ran


def _set_result(done: asyncio.Future[Any], result: Any) -> None:
    if not done.cancelled():
        done.set_result(result)


def _set_exception(done: asyncio.Future[Any], error: BaseException) -> None:
    if not done.cancelled():
        done.set_exception(error)


def _delegate(name: str) -> Callable[..., Any]:
    """A coroutine method running Store.<name> on the pool."""
    sync_method = getattr(Store, name)

    async def method(self: AsyncStore, *args: Any, **kwargs: Any) -> Any:
        return await self._run(getattr(self._store, name), *args, **kwargs)

    method.__name__ = method.__qualname__ = name
    method.__doc__ = f"Coroutine version of Store.{name}.\n\n{sync_method.__doc__ or ''}"
    return method


class AsyncStore:
    """A :class:`vantorel.Store` whose calls are coroutines.

    Made by :func:`open`. Calls run on the store's own thread pool; a call
    whose coroutine is cancelled either never starts or, once its engine
    call has started, completes (a write is never half applied) and its
    result is dropped. :meth:`close` waits for the calls in flight, then
    closes the store; later calls raise ValueError, as on a closed Store.

    Use it from one event loop. ``async with`` closes it at the end.
    """

    def __init__(self, store: Store, pool: concurrent.futures.ThreadPoolExecutor) -> None:
        self._store = store
        self._pool = pool
        self._generation = _fork_generation
        self._closing: asyncio.Future[None] | None = None

    def _submit(
        self, call: Callable[..., T], *args: Any, **kwargs: Any
    ) -> concurrent.futures.Future[T]:
        if self._closing is not None:
            raise ValueError(_CLOSED_MESSAGE)
        if self._generation != _fork_generation:
            # The synchronous store refuses every call in a forked child
            # before touching the engine: its answer, at once.
            return _run_here(call, *args, **kwargs)
        return self._pool.submit(functools.partial(call, *args, **kwargs))

    async def _run(self, call: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        job = self._submit(_settle, loop, done, call, args, kwargs)
        try:
            return await done
        except asyncio.CancelledError:
            # A job that has not started never runs; a running one completes
            # in the pool, its result dropped, and close waits for it.
            job.cancel()
            raise

    async def close(self) -> None:
        """Wait for the calls in flight, then close the store.

        New calls are refused from the moment close is called. Closing
        again waits for the first close; cancelling a close does not stop it.
        """
        if self._closing is None:
            loop = asyncio.get_running_loop()
            self._closing = loop.run_in_executor(None, self._shut_down)
        await asyncio.shield(self._closing)

    def _shut_down(self) -> None:
        # A forked child's copy of the pool has no threads to wait for.
        if self._generation == _fork_generation:
            self._pool.shutdown(wait=True)
        self._store.close()

    async def __aenter__(self) -> AsyncStore:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    @property
    def closed(self) -> bool:
        """True once close has been called."""
        return self._closing is not None

    @property
    def path(self) -> str:
        """Database path."""
        return self._store.path

    @property
    def read_only(self) -> bool:
        """True if the store was opened read-only."""
        return self._store.read_only

    @property
    def total_bytes(self) -> int:
        """Total store size in bytes (read without blocking)."""
        return self._store.total_bytes

    @property
    def store(self) -> Store:
        """The synchronous store behind this one, for code that is not async."""
        return self._store

    def __repr__(self) -> str:
        return f"<vantorel.aio.AsyncStore path={self.path!r} closed={self.closed}>"

    get = _delegate("get")
    put = _delegate("put")
    delete = _delegate("delete")
    add = _delegate("add")
    pop = _delegate("pop")
    setdefault = _delegate("setdefault")
    touch = _delegate("touch")
    expire_time = _delegate("expire_time")
    get_many = _delegate("get_many")
    put_many = _delegate("put_many")
    update = _delegate("update")
    delete_many = _delegate("delete_many")
    write = _delegate("write")
    count_keys = _delegate("count_keys")
    count_unique_values = _delegate("count_unique_values")
    list_keys = _delegate("list_keys")
    get_health = _delegate("get_health")
    get_object_id = _delegate("get_object_id")
    sweep = _delegate("sweep")
    sweep_keys = _delegate("sweep_keys")
    expire = _delegate("expire")
    prune = _delegate("prune")
    evict_lru = _delegate("evict_lru")
    recount_bytes = _delegate("recount_bytes")
    enforce_size_limit = _delegate("enforce_size_limit")
    compact = _delegate("compact")
    flush = _delegate("flush")
    refresh = _delegate("refresh")
    verify = _delegate("verify")
    checkpoint = _delegate("checkpoint")

    async def contains(self, key: str | bytes | bytearray) -> bool:
        """True if get would find a value for key (``key in store``)."""
        return await self._run(self._store.__contains__, key)

    def keys(self, prefix: str | bytes | bytearray = "") -> AsyncWalk:
        """Iterate over keys in byte order with ``async for``; see Store.keys."""
        return AsyncWalk(self, "keys", (prefix,))

    def values(self, prefix: str | bytes | bytearray = "", decode: bool = False) -> AsyncWalk:
        """Iterate over values in key order with ``async for``; see Store.values."""
        return AsyncWalk(self, "values", (prefix, decode))

    def items(self, prefix: str | bytes | bytearray = "", decode: bool = False) -> AsyncWalk:
        """Iterate over (key, value) pairs with ``async for``; see Store.items."""
        return AsyncWalk(self, "items", (prefix, decode))

    def __aiter__(self) -> AsyncWalk:
        return self.keys()

    def memoize(self, func: Callable[..., Any] | None = None, /, **settings: Any) -> Any:
        """Store.memoize for ``async def`` functions, with the store's
        lookups and writes run on the pool. Takes Store.memoize's arguments,
        with or without parentheses."""
        return _memoize.memoize_async(self, func, **settings)


class AsyncWalk:
    """One walk of an AsyncStore, at the snapshot taken when it begins.

    Each chunk of entries is fetched on the store's pool. Closing the store
    ends the walk: its next step raises ValueError, as a Store walk does.
    Steps taken at once from several tasks are served one after another.
    """

    def __init__(self, store: AsyncStore, kind: str, args: tuple[Any, ...]) -> None:
        self._store = store
        self._kind = kind
        self._args = args
        self._walk: Store.Iterator | None = None
        # The fetch in flight, kept across a cancelled step so that no
        # entries are lost to it.
        self._pending: concurrent.futures.Future[list[Any]] | None = None
        self._chunk: list[Any] = []
        self._position = 0
        self._done = False
        self._step = asyncio.Lock()

    def __aiter__(self) -> AsyncWalk:
        return self

    async def __anext__(self) -> Any:
        async with self._step:
            if self._store.closed:
                raise ValueError(_CLOSED_MESSAGE)
            if self._position == len(self._chunk) and not self._done:
                await self._fetch()
            if self._position == len(self._chunk):
                raise StopAsyncIteration
            self._position += 1
            return self._chunk[self._position - 1]

    async def _fetch(self) -> None:
        if self._pending is None:
            self._pending = self._store._submit(self._next_chunk)
        self._chunk = await asyncio.shield(asyncio.wrap_future(self._pending))
        self._pending = None
        self._position = 0
        self._done = len(self._chunk) < _CHUNK

    def _next_chunk(self) -> list[Any]:
        if self._walk is None:
            self._walk = getattr(self._store.store, self._kind)(*self._args)
        return list(itertools.islice(self._walk, _CHUNK))
