"""diskcache.Cache, default settings."""

from pathlib import Path

import diskcache

from . import SharedHandle

SETTINGS = "default settings (SQLite in WAL mode, synchronous=NORMAL; values over 32 KiB in files)"


def open_store(path: Path) -> SharedHandle:
    # diskcache keeps a connection per thread itself.
    cache = diskcache.Cache(str(path))

    def put_batch(pairs):
        with cache.transact():
            for key, value in pairs:
                cache.set(key, value)

    return SharedHandle(cache.set, cache.get, cache.delete, cache.close, put_batch)
