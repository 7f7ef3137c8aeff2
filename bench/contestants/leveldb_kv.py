"""LevelDB through plyvel, default options."""

from pathlib import Path

import plyvel

from . import SharedHandle

SETTINGS = "default options (writes not synced)"


def open_store(path: Path) -> SharedHandle:
    db = plyvel.DB(str(path), create_if_missing=True)

    def put_batch(pairs):
        with db.write_batch() as batch:
            for key, value in pairs:
                batch.put(key, value)

    return SharedHandle(db.put, db.get, db.delete, db.close, put_batch)
