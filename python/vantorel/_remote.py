"""RemoteStore: a Store served by a store server, over a Redis connection.

Its methods take the Store's arguments and give its results and exceptions;
the commands they send are vantorel._remote_commands'. The connection is
redis-py's (with the hiredis parser), made anew in a child after fork().
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable
from typing import Any, Literal

import redis

from . import _memoize
from . import _remote_codec as codec
from ._remote_commands import Command, options, store_path, total_bytes
from ._remote_errors import ServerConnectionError, remote_error
from ._remote_methods import make_methods
from ._remote_walk import WalkState
from ._vantorel import Options, WriteBatch

_CLOSED_MESSAGE = "Store is closed"


class RemoteStore:
    """A store held by a store server, used through the Store's methods.

    Made by :func:`vantorel.connect` or ``vantorel.open(path,
    shared=True)``. Safe to share between threads, and across ``fork()``: a
    child makes its own connection on its first call. A lost connection
    raises :class:`vantorel.ServerConnectionError` at once; the next call
    connects again. ``with`` closes it at the end.
    """

    def __init__(self, new_client: Callable[[], redis.Redis], address: str) -> None:
        self._new_client = new_client
        self._address = address
        self._client = new_client()
        self._pid = os.getpid()
        self._closed = False
        self._path: str | None = None

    # -- the one path of every call ------------------------------------

    def _connection(self) -> redis.Redis:
        # A forked child never uses its parent's socket; the parent's client
        # is left as it is (its locks may be held by parent threads).
        if self._pid != os.getpid():
            self._client = self._new_client()
            self._pid = os.getpid()
        return self._client

    def _ensure_open(self) -> None:
        if self._closed:
            raise ValueError(_CLOSED_MESSAGE)

    def _send(self, command: Command) -> Any:
        try:
            reply = self._connection().execute_command(*command.words)
        except redis.RedisError as error:
            raised = remote_error(error, self._address)
            if command.recover is not None and not isinstance(raised, ServerConnectionError):
                return command.recover(raised)  # type: ignore[arg-type]
            raise raised from None
        return command.parse(reply)

    def _run(self, builder: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """Checks the store is open, builds the command (converting and
        checking the arguments) and sends it; a builder's result that is not
        a Command needed no call."""
        self._ensure_open()
        command = builder(*args, **kwargs)
        return self._send(command) if isinstance(command, Command) else command

    # -- the Store's methods -------------------------------------------

    # get, put, delete, ..., __contains__, ...: set below from the table of
    # remote methods.

    def write(self, batch: WriteBatch) -> None:
        """Apply a WriteBatch atomically, as Store.write: its operations go
        in one MULTI ... EXEC, which the server applies as one engine write."""
        self._ensure_open()
        queued = codec.batch_commands(batch)
        if not queued:
            return
        pipeline = self._connection().pipeline(transaction=True)
        for words in queued:
            pipeline.execute_command(*words)
        try:
            pipeline.execute()
        except redis.RedisError as error:
            raise remote_error(error, self._address) from None

    def batch(self) -> _BatchBlock:
        """Stage writes in a block and apply them atomically, as Store.batch."""
        self._ensure_open()
        return _BatchBlock(self)

    def put_many(self, items: Any, *, ttl: Any = None, expire_at: Any = None) -> None:
        """Store many key-value pairs in one atomic write, as Store.put_many."""
        self._ensure_open()
        self.write(codec.batch_of_pairs(items, ttl, expire_at))

    def update(self, items: Any) -> None:
        """Store many key-value pairs in one atomic write, as Store.update."""
        self.put_many(items)

    def keys(self, prefix: Any = "") -> RemoteWalk:
        """Iterate over keys in byte order, as Store.keys; fetched a chunk
        at a time, each chunk at one snapshot of the server's store."""
        return self._walk("keys", prefix)

    def values(self, prefix: Any = "", decode: bool = False) -> RemoteWalk:
        """Iterate over values in key order, as Store.values (see keys)."""
        return self._walk("values", prefix, decode)

    def items(self, prefix: Any = "", decode: bool = False) -> RemoteWalk:
        """Iterate over (key, value) pairs in key order, as Store.items
        (see keys)."""
        return self._walk("items", prefix, decode)

    def __iter__(self) -> RemoteWalk:
        return self.keys()

    def _walk(self, kind: str, prefix: Any, decode: bool = False) -> RemoteWalk:
        self._ensure_open()
        return RemoteWalk(self, WalkState(kind, prefix, decode))

    memoize = _memoize.memoize

    # -- properties and lifecycle --------------------------------------

    @property
    def total_bytes(self) -> int:
        """Total store size in bytes."""
        return self._run(total_bytes)  # type: ignore[no-any-return]

    @property
    def options(self) -> Options:
        """A copy of the Options the server opened its store with."""
        return self._run(options)  # type: ignore[no-any-return]

    @property
    def path(self) -> str:
        """Database path: the store's, on the server's machine."""
        if self._path is None:
            self._path = self._run(store_path)
        return self._path

    @property
    def address(self) -> str:
        """The server's address, as connect was given it."""
        return self._address

    @property
    def closed(self) -> bool:
        """True if store is closed."""
        return self._closed

    @property
    def read_only(self) -> bool:
        """False: a server holds its store open for writing."""
        return False

    def refresh(self) -> None:
        """Does nothing: every call reads the server's store as it is now."""
        self._ensure_open()

    def ping(self) -> None:
        """Check that the server answers; ServerConnectionError if not."""
        self._ensure_open()
        self._send(Command(("PING",)))

    def close(self) -> None:
        """Close the store: the connection to the server, not the server's
        store. A no-op when already closed."""
        if self._closed:
            return
        self._closed = True
        if self._pid == os.getpid():
            self._client.close()

    def __enter__(self) -> RemoteStore:
        self._ensure_open()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vantorel.RemoteStore address='{self._address}' closed={self._closed}>"


class _BatchBlock:
    """``with store.batch() as batch:``: a new WriteBatch, written when the
    block ends without an exception."""

    def __init__(self, store: RemoteStore) -> None:
        self._store = store
        self._batch = WriteBatch()

    def __enter__(self) -> WriteBatch:
        self._store._ensure_open()
        return self._batch

    def __exit__(self, exc_type: object, *rest: object) -> Literal[False]:
        if exc_type is None:
            self._store.write(self._batch)
        return False


class RemoteWalk:
    """One walk of a RemoteStore (see RemoteStore.keys). Threads may share
    it: each entry goes to one of them. Closing the store ends the walk: its
    next step raises ValueError."""

    def __init__(self, store: RemoteStore, state: WalkState) -> None:
        self._store = store
        self._state = state
        self._turn = threading.Lock()

    def __iter__(self) -> RemoteWalk:
        return self

    def __next__(self) -> Any:
        with self._turn:
            self._store._ensure_open()
            while self._state.needs_fetch:
                self._fetch()
            if self._state.ended:
                raise StopIteration
            return self._state.next_entry()

    def _fetch(self) -> None:
        cursor, keys = self._store._send(self._state.keys_command())
        values_command = self._state.values_command(keys)
        values = None if values_command is None else self._store._send(values_command)
        self._state.take(cursor, keys, values)


def _blocking(name: str, builder: Callable[..., Any]) -> Callable[..., Any]:
    def method(self: RemoteStore, *args: Any, **kwargs: Any) -> Any:
        return self._run(builder, *args, **kwargs)

    return method


for _name, _method in make_methods(_blocking, "As Store.{name}, on the server's store.").items():
    setattr(RemoteStore, _name, _method)
