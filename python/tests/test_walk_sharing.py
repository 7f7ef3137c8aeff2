"""One walk (Store.keys/values/items) shared: stepped by several threads,
entered again from inside its own step, or inherited by a forked child.

A fault here crashes or hangs the interpreter, so each case runs in its own
process, killed on a time-out."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

# Each test of a store runs on one in a directory and on one in PostgreSQL.
LOCATION_KINDS = ("embedded", "postgresql")

TIMEOUT_S = 60


def run_ok(script: str, db_path: str) -> None:
    """Runs `script` with the store path as argv[1]; it must print "ok"."""
    try:
        done = subprocess.run(
            [sys.executable, "-W", "ignore::DeprecationWarning", "-c", textwrap.dedent(script),
             db_path],
            capture_output=True,
            text=True,
            timeout=TIMEOUT_S,
            check=False,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung for {TIMEOUT_S} s")
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", ""), done.stderr


def test_thread_entering_while_another_fetches_gets_the_next_entry(db_path: str) -> None:
    # The first thread's step fetches the second chunk, which runs without
    # the interpreter lock; the second thread enters meanwhile. Each entry
    # must still come out exactly once.
    run_ok(
        """
        import sys, threading, vantorel

        store = vantorel.open(sys.argv[1])
        count = 2048  # two chunks
        # Large values make the second chunk's fetch last milliseconds.
        store.put_many((f"k{i:05}", b"%05d" % i * 2000) for i in range(count))
        walk = store.items()
        seen = [next(walk) for _ in range(1024)]  # the first chunk
        go = threading.Event()

        def enter_meanwhile():
            go.wait()
            seen.append(next(walk))  # runs once the fetch lets the lock go

        thread = threading.Thread(target=enter_meanwhile)
        thread.start()
        go.set()
        seen.append(next(walk))  # fetches the second chunk
        thread.join()
        seen.extend(walk)
        assert sorted(seen) == [(f"k{i:05}", b"%05d" % i * 2000) for i in range(count)], (
            len(seen), len(set(seen)))
        store.close()
        print("ok")
        """,
        db_path,
    )


def test_four_threads_drain_one_walk_each_entry_once(db_path: str) -> None:
    run_ok(
        """
        import sys, threading, vantorel

        store = vantorel.open(sys.argv[1])
        count = 50_000
        store.put_many((f"k{i:05}", f"v{i}") for i in range(count))
        walk = store.items(decode=True)
        drained = [[] for _ in range(4)]
        threads = [threading.Thread(target=lambda out=out: out.extend(walk))
                   for out in drained]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        everything = [item for out in drained for item in out]
        assert sorted(everything) == [(f"k{i:05}", f"v{i}") for i in range(count)], (
            len(everything), len(set(everything)))
        assert next(walk, None) is None
        store.close()
        print("ok")
        """,
        db_path,
    )


@pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="finalizers run only between bytecodes from Python 3.12 on, never inside a step",
)
def test_step_entered_again_from_a_finalizer_raises_value_error(db_path: str) -> None:
    # With the collector's threshold at 1, the tuple a step of items() builds
    # collects the garbage cycle made before it, whose finalizer steps the
    # same walk from the same thread: it must be refused, not wait for itself.
    # (A pair taken from the interpreter's free list of pairs would not count
    # towards a collection, so every pair is kept alive.)
    run_ok(
        """
        import gc, sys, vantorel

        store = vantorel.open(sys.argv[1])
        count = 200
        store.put_many((f"k{i:03}", b"v") for i in range(count))
        walk = store.items()
        refused = []

        class StepsTheWalk:
            def __del__(self):
                try:
                    next(walk)
                except ValueError as error:
                    refused.append(str(error))

        def make_garbage():
            cycle = StepsTheWalk()
            cycle.self = cycle

        pairs = [(i, -i) for i in range(3000)]  # more than the free list holds
        seen = []
        gc.set_threshold(1)
        while True:
            make_garbage()
            item = next(walk, None)
            if item is None:
                break
            seen.append(item)
        gc.set_threshold(700)
        seen = [key for key, _ in seen]
        assert refused, "no finalizer ran inside a step"
        assert set(refused) == {"Store.Iterator already executing"}, refused
        # Steps the finalizers made outside a step took entries too; none
        # was yielded twice.
        assert len(seen) == len(set(seen)) and len(seen) <= count
        store.close()
        print("ok")
        """,
        db_path,
    )


@pytest.mark.rocksdb_only(
    "a hundred thousand walks at once: on PostgreSQL each walk's snapshot holds a connection"
)
def test_walks_destroyed_in_a_forked_child_leave_the_parents_locks_alone(db_path: str) -> None:
    # The parent forks while a thread is closing the store, which releases
    # the walks' snapshots under the engine's lock: the child's copy of that
    # lock stays held for ever. Destroying the walks there must not wait on it.
    run_ok(
        """
        import os, signal, sys, threading, time, vantorel

        store = vantorel.open(sys.argv[1])
        store.put("k", "v")
        # Enough walks that releasing their snapshots takes a while.
        walks = [store.keys() for _ in range(100_000)]
        closer = threading.Thread(target=store.close)
        closer.start()
        while True:  # until a call finds the close begun
            try:
                store.get("k", None)
            except ValueError:
                break
        time.sleep(0.02)  # well inside the release of the snapshots
        pid = os.fork()
        if pid == 0:
            del walks
            os._exit(0)
        assert not store.closed, "the close ended before the fork"
        closer.join()
        deadline = time.monotonic() + 20
        while (status := os.waitpid(pid, os.WNOHANG)) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                sys.exit("the child hung destroying its walks")
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(status[1]) == 0, status
        print("ok")
        """,
        db_path,
    )


def test_walk_stepped_in_a_forked_child_refuses_while_a_parent_thread_had_its_turn(
    db_path: str,
) -> None:
    # A parent thread spends most of its time inside the walk's fetches, so
    # at most forks it holds the walk's turn, which no thread of the child
    # will ever give back. The child must refuse the walk, not wait for it.
    run_ok(
        """
        import os, signal, sys, threading, time, vantorel

        store = vantorel.open(sys.argv[1])
        store.put_many((f"k{i:05}", b"%05d" % i * 4000) for i in range(4096))
        walk = store.items()
        stop = threading.Event()
        started = threading.Event()

        def step_for_ever():
            global walk
            while not stop.is_set():
                for _ in walk:
                    started.set()
                walk = store.items()

        thread = threading.Thread(target=step_for_ever)
        thread.start()
        started.wait()
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                try:
                    next(walk)
                    os._exit(1)
                except vantorel.VantorelError as error:
                    os._exit(0 if "another process" in str(error) else 2)
            deadline = time.monotonic() + 20
            while (status := os.waitpid(pid, os.WNOHANG)) == (0, 0):
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    stop.set()
                    thread.join()
                    sys.exit("the child hung stepping the walk")
                time.sleep(0.01)
            assert os.waitstatus_to_exitcode(status[1]) == 0, status
        stop.set()
        thread.join()
        store.close()
        print("ok")
        """,
        db_path,
    )
