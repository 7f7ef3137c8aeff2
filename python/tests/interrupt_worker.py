"""Runs one long store call in a child process for test_interrupt.py:
prints "ready" on stdout once the call is under way (from its progress
callback), then how it ended: "interrupted <message>" or "finished"."""

from __future__ import annotations

import sys
import time

import vantorel

CALLS = {
    "verify": lambda store, progress: store.verify(deep=True, progress=progress),
    "sweep": lambda store, progress: store.sweep(progress=progress),
    "sweep_keys": lambda store, progress: store.sweep_keys(progress=progress),
    "prune": lambda store, progress: store.prune(max_age_seconds=1, progress=progress),
    # After a recount: a store opened afresh tracks no bytes to evict.
    "evict_lru": lambda store, progress: (
        store.recount_bytes(),
        store.evict_lru(0, progress=progress),
    ),
    "compact": lambda store, progress: store.compact(progress=progress),
}


def main(path: str, call: str) -> None:
    said: list[int] = []

    def progress(steps: int) -> None:
        if not said:
            said.append(steps)
            print("ready", flush=True)
            # Wait here, inside the call, for the parent's SIGINT: a call
            # quicker than the parent's answer would end before it, and the
            # signal then lands outside the call.
            time.sleep(60)

    with vantorel.open(path) as store:
        try:
            CALLS[call](store, progress)
        except KeyboardInterrupt as interrupt:
            print(f"interrupted {interrupt}", flush=True)
        else:
            print("finished", flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
