"""RocksDB through rocksdict, raw bytes mode, default options."""

from pathlib import Path

import rocksdict

from . import SharedHandle

SETTINGS = "raw_mode=True, default RocksDB options (writes not synced)"


def open_store(path: Path) -> SharedHandle:
    db = rocksdict.Rdict(str(path), rocksdict.Options(raw_mode=True))

    def put_batch(pairs):
        batch = rocksdict.WriteBatch(raw_mode=True)
        for key, value in pairs:
            batch.put(key, value)
        db.write(batch)

    return SharedHandle(db.put, db.get, db.delete, db.close, put_batch)
