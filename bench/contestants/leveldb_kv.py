"""LevelDB through plyvel, default options."""

from pathlib import Path

import plyvel

from . import SharedHandle

SETTINGS = "default options (writes not synced)"


def open_store(path: Path) -> SharedHandle:
    db = plyvel.DB(str(path), create_if_missing=True)
    return SharedHandle(db.put, db.get, db.delete, db.close)
