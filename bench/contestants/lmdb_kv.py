"""LMDB (py-lmdb): one write transaction per put, a read transaction per get
or per batch of gets."""

from pathlib import Path

import lmdb

SETTINGS = (
    "sync=False, map_size 64 GiB (sparse), one transaction per operation;"
    " batched reads in one read transaction"
)


class LmdbStore:
    def __init__(self, path: Path):
        env = lmdb.open(str(path), map_size=1 << 36, sync=False)
        self._env = env

        def put(key, value):
            with env.begin(write=True) as txn:
                txn.put(key, value)

        def get(key):
            with env.begin() as txn:
                return txn.get(key)

        def delete(key):
            with env.begin(write=True) as txn:
                txn.delete(key)

        def put_batch(pairs):
            with env.begin(write=True) as txn:
                txn.cursor().putmulti(pairs)

        def get_batch(keys):
            with env.begin() as txn:
                get = txn.get
                return [get(key) for key in keys]

        def items():
            with env.begin() as txn:
                yield from txn.cursor().iternext()

        def list_keys():
            with env.begin() as txn:
                return list(txn.cursor().iternext(values=False))

        self.put, self.get, self.delete = put, get, delete
        self.put_batch, self.get_batch = put_batch, get_batch
        self.items, self.list_keys = items, list_keys

    def for_thread(self):
        return self  # read transactions are per thread inside lmdb

    def close(self) -> None:
        self._env.close()


def open_store(path: Path) -> LmdbStore:
    return LmdbStore(path)
