"""Several Python threads on one Store, and close racing with them."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

from vantorel import Store

# Each test of a store runs on one in a directory and on one in PostgreSQL.
STORE_KINDS = ("embedded", "postgresql")
LOCATION_KINDS = ("embedded", "postgresql")

THREADS = 8
KEYS_PER_THREAD = 200


def test_threads_share_one_store(store: Store) -> None:
    def work(thread: int) -> None:
        for i in range(KEYS_PER_THREAD):
            # Values repeat across threads, so they race on shared objects.
            store.put(f"t{thread}-{i}", f"value-{i % 50}")
            assert store.get(f"t{thread}-{i}") == f"value-{i % 50}".encode()
        for i in range(0, KEYS_PER_THREAD, 2):
            store.delete(f"t{thread}-{i}")

    with ThreadPoolExecutor(THREADS) as pool:
        list(pool.map(work, range(THREADS)))

    assert store.count_keys() == THREADS * KEYS_PER_THREAD // 2
    # The odd keys kept hold exactly the odd values; the others were reclaimed.
    assert store.count_unique_values() == 25
    health = store.get_health()
    assert health["orphaned_objects"] == 0
    assert health["total_keys"] == store.count_keys()


# The races below would crash the interpreter if close() destroyed the
# engine's database under running calls, so each runs in its own process.
def run_survives(script: str, db_path: str) -> None:
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), db_path],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "survived\n", "")


def test_close_waits_for_running_calls(db_path: str) -> None:
    # Workers keep reading and writing while the main thread closes; each
    # must stop on "Store is closed" and nothing else.
    run_survives(
        f"""
        import sys, threading, vantorel

        def hammer(store, started, outcome):
            i = 0
            try:
                while True:
                    store.put(f"k{{i % 64}}", f"v{{i}}")
                    store.get(f"k{{i % 64}}", None)
                    i += 1
                    if i == 20:
                        started.wait()
            except ValueError as error:
                outcome.append(str(error))
            except BaseException as error:
                outcome.append(repr(error))

        for _ in range(10):
            store = vantorel.open(sys.argv[1])
            started = threading.Barrier({THREADS} + 1)
            outcome = []
            threads = [threading.Thread(target=hammer, args=(store, started, outcome))
                       for _ in range({THREADS})]
            for thread in threads:
                thread.start()
            started.wait()
            store.close()
            for thread in threads:
                thread.join()
            assert outcome == ["Store is closed"] * {THREADS}, outcome
        print("survived")
        """,
        db_path,
    )


def test_close_from_several_threads_at_once(db_path: str) -> None:
    run_survives(
        f"""
        import sys, threading, vantorel

        store = vantorel.open(sys.argv[1])
        store.put("key", "v")
        start = threading.Barrier({THREADS})
        threads = [threading.Thread(target=lambda: (start.wait(), store.close()))
                   for _ in range({THREADS})]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert store.closed
        with vantorel.open(sys.argv[1]) as reopened:
            assert reopened.get("key") == b"v"
        print("survived")
        """,
        db_path,
    )
