"""Child-process bodies of the multi-process tests, importable by processes
started with the spawn method."""

from __future__ import annotations

from multiprocessing.connection import Connection

import vantorel


def torn_state(store: vantorel.Store) -> list[str]:
    """What a reader would see of a write it saw only in part: a listed key
    whose value cannot be read, or distinct values that are not exactly the
    store's objects (garbage collection on: no orphans)."""
    problems = []
    values = set()
    for key in store.list_keys():
        value = store.get(key, None)
        if value is None:
            problems.append(f"key {key!r} lists but does not read")
        values.add(value)
    if store.count_unique_values() != len(values):
        problems.append(f"{store.count_unique_values()} objects for {len(values)} values")
    return problems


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
