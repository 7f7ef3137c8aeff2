"""LevelDB through plyvel, default options."""

from pathlib import Path

import plyvel

from . import SharedHandle

SETTINGS = (
    "default options (writes not synced); no multi-get: batched reads loop inside one snapshot"
)


def open_store(path: Path) -> SharedHandle:
    db = plyvel.DB(str(path), create_if_missing=True)

    def put_batch(pairs):
        with db.write_batch() as batch:
            for key, value in pairs:
                batch.put(key, value)

    def get_batch(keys):
        # plyvel has no multi-get; a snapshot gives the batch one state.
        with db.snapshot() as snapshot:
            get = snapshot.get
            return [get(key) for key in keys]

    return SharedHandle(
        db,
        put_batch=put_batch,
        get_batch=get_batch,
        items=db.iterator,
        list_keys=lambda: list(db.iterator(include_value=False)),
    )
