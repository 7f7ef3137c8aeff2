"""Child process of the crash test.

Runs a seeded random mix of put, overwrite and delete on one store until it
is killed or has done its operations; each put gives its key one of the
EXPIRIES. It reports on stdout, one line per write: "ready" once the store
is open, then "begin put KEY VALUE EXPIRY", "begin delete KEY" or "begin
batch KEY:VALUE:EXPIRY KEY:- ..." (a WriteBatch of puts and deletes) before
each operation, and "ack" once the store returned from it ("void" for a
batch refused because it deleted a missing key), so that the parent knows
every acknowledged operation and the one at most that was in flight when
the kill came.

    python crash_worker.py STORE_PATH SEED OPERATIONS
"""

from __future__ import annotations

import datetime
import os
import random
import sys

import vantorel

KEYS = 300
VALUES = 40
DELETE_SHARE = 0.25
BATCH_SHARE = 0.2
MAX_BATCH = 20

# An expiry that never comes during a test, by timestamp and from the write.
FUTURE = 4_102_444_800  # 2100-01-01
TTL = 24 * 3600
# The keywords of each kind of expiry a put gives its key, with its share of
# puts. "past" stores the key expired.
EXPIRIES = {
    "none": {},
    "ttl": {"ttl": TTL},
    "future": {"expire_at": FUTURE},
    "past": {"expire_at": datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)},
}
EXPIRY_WEIGHTS = (5, 2, 1, 2)


def key_bytes(key: int) -> bytes:
    return b"key-%03d" % key


def value_bytes(value: int) -> bytes:
    # A few dozen shared values from a few bytes to some 40 KiB, so that
    # objects are shared, reclaimed and recreated as keys move between them.
    return b"value-%02d:" % value + bytes([value]) * (value**3 % 40_000)


def report(line: str) -> None:
    # One write call per line: a pipe takes it whole or not at all, whatever
    # buffering the interpreter was started with.
    os.write(sys.stdout.fileno(), line.encode() + b"\n")


def pick_expiry(rng: random.Random) -> str:
    return rng.choices(list(EXPIRIES), EXPIRY_WEIGHTS)[0]


def write_batch(store: vantorel.Store, rng: random.Random) -> None:
    batch = vantorel.WriteBatch()
    words = []
    for _ in range(rng.randint(2, MAX_BATCH)):
        key = rng.randrange(KEYS)
        if rng.random() < DELETE_SHARE:
            batch.delete(key_bytes(key))
            words.append(f"{key}:-")
        else:
            value = rng.randrange(VALUES)
            expiry = pick_expiry(rng)
            batch.put(key_bytes(key), value_bytes(value), **EXPIRIES[expiry])
            words.append(f"{key}:{value}:{expiry}")
    report("begin batch " + " ".join(words))
    try:
        store.write(batch)
    except vantorel.NotFoundError:
        report("void")  # a delete named a missing key: nothing was written
        return
    report("ack")


def main(path: str, seed: int, operations: int) -> None:
    rng = random.Random(seed)
    with vantorel.open(path) as store:
        report("ready")
        for _ in range(operations):
            key = rng.randrange(KEYS)
            if rng.random() < BATCH_SHARE:
                write_batch(store, rng)
                continue
            if rng.random() < DELETE_SHARE:
                report(f"begin delete {key}")
                try:
                    store.delete(key_bytes(key))
                except vantorel.NotFoundError:
                    pass  # the key is absent either way
            else:
                value = rng.randrange(VALUES)
                expiry = pick_expiry(rng)
                report(f"begin put {key} {value} {expiry}")
                store.put(key_bytes(key), value_bytes(value), **EXPIRIES[expiry])
            report("ack")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
