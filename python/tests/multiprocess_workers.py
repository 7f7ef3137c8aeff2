"""Child-process bodies of the multi-process tests, importable by processes
started with the spawn method."""

from __future__ import annotations

from multiprocessing.connection import Connection

import vantorel


def torn_state(store: vantorel.Store) -> list[str]:
    """What a reader would see of a write it saw only in part: a listed key
    that neither reads nor has expired, objects that are not exactly those
    the keys name (garbage collection on: no orphans), or equal values in
    distinct objects."""
    problems = []
    named = set()
    readable: dict[bytes, bytes] = {}  # object id -> value
    for key in store.list_keys():
        object_id = store.get_object_id(key)
        named.add(object_id)
        value = store.get(key, None)
        if value is not None:
            readable[object_id] = value
        elif not _expired(store, key):
            problems.append(f"key {key!r} lists but does not read")
    if store.count_unique_values() != len(named):
        problems.append(f"{store.count_unique_values()} objects for {len(named)} named")
    if len(set(readable.values())) != len(readable):
        problems.append("equal values in distinct objects")
    return problems


def _expired(store: vantorel.Store, key: str) -> bool:
    """True for a listed key that has expired: its expiry reads as not
    found, where a key whose object is missing still has one."""
    try:
        store.expire_time(key)
    except vantorel.NotFoundError:
        return True
    return False


def reader(path: str, conn: Connection) -> None:
    """Opens `path` read-only and, until told to stop, checks the store for
    torn states after each refresh while the writer writes. On each model
    ({key: value}) it receives, it refreshes and answers with the
    differences from it and every torn state it has seen, then ([]) that
    writing is refused."""
    problems: list[str] = []
    with vantorel.open(path, read_only=True) as store:
        conn.send(store.read_only)
        while True:
            while not conn.poll(0.005):
                store.refresh()
                problems += torn_state(store)
            model = conn.recv()
            if model is None:
                break
            store.refresh()
            seen = {key: store.get(key) for key in store.list_keys()}
            if seen != model:
                problems.append(f"saw {len(seen)} keys, expected {len(model)}: {seen}")
            problems += torn_state(store)
            try:
                store.put("k", "written by a reader")
                problems.append("a reader wrote")
            except vantorel.ReadOnlyError:
                pass
            conn.send(problems)
            problems = []


def writer(path: str, conn: Connection) -> None:
    """Holds `path` open for writing until told to stop; sends None once open."""
    with vantorel.open(path):
        conn.send(None)
        conn.recv()


def put_one(path: str) -> None:
    """Creates a store at `path` holding k = "child"."""
    with vantorel.open(path) as store:
        store.put("k", "child")
