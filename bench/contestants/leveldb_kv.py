"""LevelDB through plyvel, default options."""

from pathlib import Path

import plyvel

SETTINGS = "default options (writes not synced)"


class LevelDbStore:
    def __init__(self, path: Path):
        self._db = plyvel.DB(str(path), create_if_missing=True)
        self.put = self._db.put
        self.get = self._db.get
        self.delete = self._db.delete

    def for_thread(self):
        return self

    def close(self) -> None:
        self._db.close()


def open_store(path: Path) -> LevelDbStore:
    return LevelDbStore(path)
