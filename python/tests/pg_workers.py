"""Child processes of the PostgreSQL tests, run as
``python pg_workers.py ROLE URL ARGS...``; each prints one JSON line of
what it did (a loader, one line per write acknowledged)."""

from __future__ import annotations

import json
import random
import sys
import time

import vantorel

# How long a loader keeps trying to reach a store that went away.
RECONNECT_SECONDS = 60.0


def race(url: str, call: str, keys: int) -> None:
    """`call` ("add" or "pop") on each of `keys` keys: prints the keys on
    which it succeeded."""
    with vantorel.open(url) as store:
        if call == "add":
            won = [k for k in range(keys) if store.add(f"k{k}", f"v{k}")]
        else:
            won = [k for k in range(keys) if store.pop(f"k{k}", None) == f"v{k}".encode()]
    print(json.dumps(won), flush=True)


def churn(url: str, worker: int, steps: int, values: int) -> None:
    """Puts and deletes keys of its own over `values` values that every
    worker shares; prints the keys it left and their values."""
    chosen = random.Random(worker)
    model: dict[str, str] = {}
    with vantorel.open(url) as store:
        for _ in range(steps):
            key = f"w{worker}-{chosen.randrange(steps // 4 + 1)}"
            if chosen.random() < 0.3 and key in model:
                store.delete(key)
                del model[key]
            else:
                model[key] = f"shared-{chosen.randrange(values)}"
                store.put(key, model[key])
    print(json.dumps(model), flush=True)


def _reopened(url: str) -> vantorel.Store:
    deadline = time.monotonic() + RECONNECT_SECONDS
    while True:
        try:
            return vantorel.open(url)
        except vantorel.VantorelError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def load(url: str, count: int, retry: bool) -> None:
    """Puts k0, k1, ... up to `count` keys, printing each key once its put
    is acknowledged. A failed put ends the load unless `retry`: then the
    store is opened again and the put is known to have happened (read back)
    or is made again."""
    store = vantorel.open(url)
    k = 0
    while k < count:
        try:
            store.put(f"k{k}", f"v{k}")
        except vantorel.VantorelError as error:
            print(json.dumps({"failed": k, "error": type(error).__name__}), flush=True)
            if not retry:
                return
            store.close()
            store = _reopened(url)
            if store.get(f"k{k}", None) != f"v{k}".encode():
                continue
        print(json.dumps({"acked": k}), flush=True)
        k += 1
    store.close()
    print(json.dumps({"done": count}), flush=True)


if __name__ == "__main__":
    role, url, *args = sys.argv[1:]
    if role == "race":
        race(url, args[0], int(args[1]))
    elif role == "churn":
        churn(url, int(args[0]), int(args[1]), int(args[2]))
    else:
        load(url, int(args[0]), args[1] == "retry")
