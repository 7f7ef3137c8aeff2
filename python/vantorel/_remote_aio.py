"""AsyncRemoteStore: RemoteStore's methods as coroutines, on redis-py's
asyncio connection (no thread pool). Made by vantorel.aio.connect."""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

import redis.asyncio
import redis.exceptions

from . import _remote_codec as codec
from ._connect import new_client, prepare
from ._remote_commands import Command, contains
from ._remote_errors import ServerConnectionError, remote_error
from ._remote_methods import make_methods
from ._remote_walk import WalkState
from ._vantorel import WriteBatch

_CLOSED_MESSAGE = "Store is closed"


class AsyncRemoteStore:
    """A store held by a store server, whose calls are coroutines.

    The methods are RemoteStore's (the Store's), awaited. Use it from one
    event loop; a child made by fork() connects anew on its first call.
    ``async with`` closes it at the end.
    """

    def __init__(self, new_client: Callable[[], redis.asyncio.Redis], address: str) -> None:
        self._new_client = new_client
        self._address = address
        self._client = new_client()
        self._pid = os.getpid()
        self._closed = False

    def _connection(self) -> redis.asyncio.Redis:
        if self._pid != os.getpid():
            self._client = self._new_client()
            self._pid = os.getpid()
        return self._client

    def _ensure_open(self) -> None:
        if self._closed:
            raise ValueError(_CLOSED_MESSAGE)

    async def _send(self, command: Command) -> Any:
        try:
            reply = await self._connection().execute_command(*command.words)
        except redis.exceptions.RedisError as error:
            raised = remote_error(error, self._address)
            if command.recover is not None and not isinstance(raised, ServerConnectionError):
                return command.recover(raised)  # type: ignore[arg-type]
            raise raised from None
        return command.parse(reply)

    async def _run(self, builder: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        self._ensure_open()
        command = builder(*args, **kwargs)
        return await self._send(command) if isinstance(command, Command) else command

    async def contains(self, key: Any) -> bool:
        """True if get would find a value for key (``key in store``)."""
        return await self._run(contains, key)  # type: ignore[no-any-return]

    async def write(self, batch: WriteBatch) -> None:
        """Apply a WriteBatch atomically, as Store.write (one MULTI ... EXEC)."""
        self._ensure_open()
        queued = codec.batch_commands(batch)
        if not queued:
            return
        pipeline = self._connection().pipeline(transaction=True)
        for words in queued:
            pipeline.execute_command(*words)
        try:
            await pipeline.execute()
        except redis.exceptions.RedisError as error:
            raise remote_error(error, self._address) from None

    async def put_many(self, items: Any, *, ttl: Any = None, expire_at: Any = None) -> None:
        """Store many key-value pairs in one atomic write, as Store.put_many."""
        self._ensure_open()
        await self.write(codec.batch_of_pairs(items, ttl, expire_at))

    async def update(self, items: Any) -> None:
        """Store many key-value pairs in one atomic write, as Store.update."""
        await self.put_many(items)

    def keys(self, prefix: Any = "") -> AsyncRemoteWalk:
        """Iterate over keys in byte order with ``async for``; see RemoteStore.keys."""
        return self._walk("keys", prefix)

    def values(self, prefix: Any = "", decode: bool = False) -> AsyncRemoteWalk:
        """Iterate over values in key order with ``async for``; see RemoteStore.values."""
        return self._walk("values", prefix, decode)

    def items(self, prefix: Any = "", decode: bool = False) -> AsyncRemoteWalk:
        """Iterate over (key, value) pairs with ``async for``; see RemoteStore.items."""
        return self._walk("items", prefix, decode)

    def __aiter__(self) -> AsyncRemoteWalk:
        return self.keys()

    def _walk(self, kind: str, prefix: Any, decode: bool = False) -> AsyncRemoteWalk:
        self._ensure_open()
        return AsyncRemoteWalk(self, WalkState(kind, prefix, decode))

    async def ping(self) -> None:
        """Check that the server answers; ServerConnectionError if not."""
        self._ensure_open()
        await self._send(Command(("PING",)))

    @property
    def address(self) -> str:
        """The server's address, as connect was given it."""
        return self._address

    @property
    def closed(self) -> bool:
        """True once close has been called."""
        return self._closed

    async def close(self) -> None:
        """Close the connection to the server (not the server's store)."""
        if self._closed:
            return
        self._closed = True
        if self._pid == os.getpid():
            await self._client.aclose()

    async def __aenter__(self) -> AsyncRemoteStore:
        self._ensure_open()
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<vantorel.aio.AsyncRemoteStore address='{self._address}' closed={self._closed}>"


def _coroutine(name: str, builder: Callable[..., Any]) -> Callable[..., Any]:
    async def method(self: AsyncRemoteStore, *args: Any, **kwargs: Any) -> Any:
        return await self._run(builder, *args, **kwargs)

    return method


_LEAD = "Coroutine version of Store.{name}, on the server's store."
for _name, _method in make_methods(_coroutine, _LEAD).items():
    setattr(AsyncRemoteStore, _name, _method)


class AsyncRemoteWalk:
    """One walk of an AsyncRemoteStore, with ``async for``. Closing the
    store ends the walk: its next step raises ValueError."""

    def __init__(self, store: AsyncRemoteStore, state: WalkState) -> None:
        self._store = store
        self._state = state

    def __aiter__(self) -> AsyncRemoteWalk:
        return self

    async def __anext__(self) -> Any:
        self._store._ensure_open()
        while self._state.needs_fetch:
            cursor, keys = await self._store._send(self._state.keys_command())
            values_command = self._state.values_command(keys)
            values = None if values_command is None else await self._store._send(values_command)
            self._state.take(cursor, keys, values)
        if self._state.ended:
            raise StopAsyncIteration
        return self._state.next_entry()


async def connect(
    address: str | os.PathLike[str],
    *,
    password: str | None = None,
    timeout: float | None = None,
    tls_ca_file: str | None = None,
    tls_cert_file: str | None = None,
    tls_key_file: str | None = None,
) -> AsyncRemoteStore:
    """Connect to a store server from asyncio; takes vantorel.connect's
    arguments and returns an AsyncRemoteStore."""
    text, settings = prepare(
        address,
        password=password,
        timeout=timeout,
        tls_ca_file=tls_ca_file,
        tls_cert_file=tls_cert_file,
        tls_key_file=tls_key_file,
    )

    store = AsyncRemoteStore(
        lambda: new_client(redis.asyncio.Redis, redis.asyncio.BlockingConnectionPool, settings),
        text,
    )
    try:
        await store.ping()
    except BaseException:
        await store.close()
        raise
    return store
