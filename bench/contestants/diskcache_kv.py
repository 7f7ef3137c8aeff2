"""diskcache.Cache, default settings."""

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
    )
