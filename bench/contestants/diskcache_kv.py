"""diskcache.Cache, default settings."""

from pathlib import Path

import diskcache

SETTINGS = "default settings (SQLite in WAL mode, synchronous=NORMAL; values over 32 KiB in files)"


class DiskCacheStore:
    def __init__(self, path: Path):
        self._cache = diskcache.Cache(str(path))
        self.put = self._cache.set
        self.get = self._cache.get
        self.delete = self._cache.delete

    def for_thread(self):
        return self  # diskcache keeps a connection per thread itself

    def close(self) -> None:
        self._cache.close()


def open_store(path: Path) -> DiskCacheStore:
    return DiskCacheStore(path)
