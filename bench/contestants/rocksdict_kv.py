"""RocksDB through rocksdict, raw bytes mode, default options."""

from pathlib import Path

import rocksdict

SETTINGS = "raw_mode=True, default RocksDB options (writes not synced)"


class RocksDictStore:
    def __init__(self, path: Path):
        self._db = rocksdict.Rdict(str(path), rocksdict.Options(raw_mode=True))
        self.put = self._db.put
        self.get = self._db.get
        self.delete = self._db.delete

    def for_thread(self):
        return self

    def close(self) -> None:
        self._db.close()


def open_store(path: Path) -> RocksDictStore:
    return RocksDictStore(path)
