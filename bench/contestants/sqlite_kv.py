"""sqlite3 from the standard library: one key-value table, WAL journal."""

import functools
import sqlite3
from pathlib import Path

SETTINGS = (
    "table (key BLOB PRIMARY KEY, value BLOB), WAL, synchronous=NORMAL, autocommit: one"
    " transaction per put; batched reads in one SELECT ... WHERE key IN (...)"
)

_PUT = "INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)"
_GET = "SELECT value FROM kv WHERE key = ?"
_DELETE = "DELETE FROM kv WHERE key = ?"
_ITEMS = "SELECT key, value FROM kv ORDER BY key"
_KEYS = "SELECT key FROM kv ORDER BY key"


@functools.cache
def _get_in(count: int) -> str:
    """One statement reading `count` keys (the same text each time, so that
    sqlite3's statement cache keeps it compiled)."""
    return f"SELECT key, value FROM kv WHERE key IN ({','.join('?' * count)})"


class _Connection:
    """A connection of its own: sqlite3 connections are not shared between
    threads."""

    def __init__(self, file: Path):
        connection = sqlite3.connect(
            file, isolation_level=None, check_same_thread=False, timeout=60
        )
        # NORMAL does not sync on each commit in WAL mode.
        connection.execute("PRAGMA journal_mode=WAL")
        connection.execute("PRAGMA synchronous=NORMAL")
        connection.execute(
            "CREATE TABLE IF NOT EXISTS kv (key BLOB PRIMARY KEY, value BLOB NOT NULL)"
        )
        execute = connection.execute

        def put(key, value):
            execute(_PUT, (key, value))

        def get(key):
            row = execute(_GET, (key,)).fetchone()
            return None if row is None else row[0]

        def delete(key):
            execute(_DELETE, (key,))

        def put_batch(pairs):
            execute("BEGIN")
            connection.executemany(_PUT, pairs)
            execute("COMMIT")

        def get_batch(keys):
            # Rows come in the table's order, once per distinct key.
            found = dict(execute(_get_in(len(keys)), keys))
            return [found.get(key) for key in keys]

        self.put, self.get, self.delete = put, get, delete
        self.put_batch, self.get_batch = put_batch, get_batch
        self.items = lambda: execute(_ITEMS)
        self.list_keys = lambda: [key for (key,) in execute(_KEYS)]
        self.close = connection.close


class SqliteStore(_Connection):
    def __init__(self, path: Path):
        path.mkdir(parents=True, exist_ok=True)
        self._file = path / "kv.sqlite"
        super().__init__(self._file)
        self._others: list[_Connection] = []

    def for_thread(self):
        connection = _Connection(self._file)
        self._others.append(connection)
        return connection

    def close(self) -> None:
        for connection in self._others:
            connection.close()
        super().close()


def open_store(path: Path) -> SqliteStore:
    return SqliteStore(path)
