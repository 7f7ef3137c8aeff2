"""RocksDB through rocksdict, raw bytes mode, default options."""

from pathlib import Path

import rocksdict

from . import SharedHandle

SETTINGS = (
    "raw_mode=True, default RocksDB options (writes not synced);"
    " batched reads with get(list), a multi-get"
)


def open_store(path: Path) -> SharedHandle:
    db = rocksdict.Rdict(str(path), rocksdict.Options(raw_mode=True))

    def put_batch(pairs):
        batch = rocksdict.WriteBatch(raw_mode=True)
        for key, value in pairs:
            batch.put(key, value)
        db.write(batch)

    return SharedHandle(
        db,
        put_batch=put_batch,
        get_batch=db.get,  # given a list, RocksDB's MultiGet
        items=db.items,
        list_keys=lambda: list(db.keys()),
    )
