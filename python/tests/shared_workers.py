"""Child-process bodies of the shared-open tests, importable by processes
started with the spawn method: each opens the store itself, with
shared=True, so that they also race to start its server."""

from __future__ import annotations

from multiprocessing.connection import Connection
from multiprocessing.synchronize import Barrier

import vantorel

BARRIER_TIMEOUT_S = 60


def race_add_and_pop(path: str, worker: int, start: Barrier, results: Connection) -> None:
    """Adds one key, then pops it, each at the same moment as the others;
    reports whether each call won, and which server process served it."""
    with vantorel.open(path, shared=True, idle_exit=5) as store:
        server = server_pid(store)
        start.wait(BARRIER_TIMEOUT_S)
        added = store.add("key", f"worker {worker}")
        start.wait(BARRIER_TIMEOUT_S)
        popped = store.pop("key", None) is not None
        results.send((added, popped, server))


def write_and_delete(path: str, worker: int, start: Barrier, keys: int) -> None:
    """Puts `keys` keys, half of their values shared with every other
    worker, then deletes every other one."""
    with vantorel.open(path, shared=True, idle_exit=5) as store:
        start.wait(BARRIER_TIMEOUT_S)
        for i in range(keys):
            store.put(f"w{worker}:{i}", expected_value(worker, i))
        store.delete_many(f"w{worker}:{i}" for i in range(0, keys, 2))


def expected_value(worker: int, i: int) -> str:
    return f"shared {i}" if i % 4 < 2 else f"own {worker} {i}"


def server_pid(store: vantorel.RemoteStore) -> int:
    """The server's process id, from its INFO (as Redis's process_id)."""
    info = store._connection().execute_command("INFO", "server")
    for line in bytes(info).decode().splitlines():
        if line.startswith("process_id:"):
            return int(line.split(":", 1)[1])
    raise AssertionError(f"no process_id in INFO: {info!r}")
