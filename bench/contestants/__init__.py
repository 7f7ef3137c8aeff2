"""The stores a Python user could pick, each behind the same small surface.

Each module here opens one kind of store in a directory and returns an
object with:

* ``put(key, value)``, ``get(key) -> bytes``, ``delete(key)``: bound as
  attributes (not methods) so that the timed loops call the store's own
  function wherever the store has one. A missing key gives None, or for
  vantorel NotFoundError; the workloads read only keys that exist;
* ``put_batch(pairs)``: stores a list of (key, value) pairs with the
  store's own batch mode (one transaction or write batch per call);
* ``get_batch(keys) -> list``: the values of `keys` in their order, None for
  a missing key, through the store's own batched read where it has one;
* ``items()``: an iterable of every (key, value) pair, the store's own walk
  over its contents;
* ``list_keys() -> list``: every key, as the store lists them (vantorel's
  keys come back as str, which its get accepts);
* ``for_thread()``: a handle one more thread may use (the store itself when
  it is thread-safe);
* ``close()``.

Contestants with an expiry per key also have ``put_expiring(key, value,
seconds)`` (W11), and may have ``settle()``, which brings the store's files
to rest (its compaction) before a timed read.

Contestants with an asyncio surface also have ``open_async(path)``, a
coroutine giving an object with coroutines ``get``, ``put`` and ``close``
(W10).

Contestants that many processes can open at once (W13) also have
``open_shared(path)``, the store as one more process opens it beside the
others, and ``serve_shared(path)``, a context manager that keeps running
whatever serves those opens (nothing, for a store with no server).

Durability is aligned across stores: none syncs to disk on each write,
which is what vantorel does (its commits write the log without syncing it).
"""

from __future__ import annotations

import importlib
from types import ModuleType

# Contestant name -> module in this package.
MODULES = {
    "vantorel": "vantorel_kv",
    "sqlite3": "sqlite_kv",
    "lmdb": "lmdb_kv",
    "leveldb": "leveldb_kv",
    "diskcache": "diskcache_kv",
    "rocksdict": "rocksdict_kv",
}


def load(name: str) -> ModuleType:
    """The module of contestant `name`; ImportError when its store is not
    installed."""
    return importlib.import_module(f"{__name__}.{MODULES[name]}")


class SharedHandle:
    """A thread-safe store whose own functions serve as they are: every
    thread uses the same handle."""

    def __init__(
        self,
        store,
        *,
        put_batch,
        get_batch,
        items,
        list_keys,
        put=None,
        put_expiring=None,
        settle=None,
    ):
        """`store`'s own get, delete, close and (unless given) put."""
        self.put = put or store.put
        self.put_expiring, self.settle = put_expiring, settle
        self.get, self.delete, self.close = store.get, store.delete, store.close
        self.put_batch, self.get_batch = put_batch, get_batch
        self.items, self.list_keys = items, list_keys

    def for_thread(self) -> SharedHandle:
        return self
