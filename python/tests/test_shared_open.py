"""vantorel.open(path, shared=True): many processes on one store through
the server the first of them starts. Every process is killed on a timeout
and every server started is stopped at the end of its test."""

from __future__ import annotations

import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import server_process
import shared_workers

import vantorel
from vantorel._connect import server_socket

PROCESSES = 8
TIMEOUT_S = 120
spawn = multiprocessing.get_context("spawn")


@pytest.fixture
def shared_path(db_path: str) -> Iterator[str]:
    """A store path whose shared server, if the test started one, is
    stopped (its whole process group) at the end."""
    server_process.require_server()
    yield db_path
    try:
        with vantorel.connect(f"unix://{server_socket(db_path)}") as store:
            pid = shared_workers.server_pid(store)
    except vantorel.ServerConnectionError:
        return  # none runs
    os.killpg(pid, signal.SIGTERM)
    deadline = time.monotonic() + TIMEOUT_S
    while _alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if _alive(pid):
        os.killpg(pid, signal.SIGKILL)


def _alive(pid: int) -> bool:
    """True while `pid` runs; a server this process started and has not
    reaped is a zombie once it has exited, and counts as gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def run_all(processes: list[multiprocessing.process.BaseProcess]) -> None:
    for process in processes:
        process.start()
    deadline = time.monotonic() + TIMEOUT_S
    for process in processes:
        process.join(max(0.0, deadline - time.monotonic()))
    hung = [process for process in processes if process.is_alive()]
    for process in hung:
        process.kill()
    assert not hung, "a worker hung"
    assert [process.exitcode for process in processes] == [0] * len(processes)


def test_racing_add_and_pop_from_eight_processes_have_one_winner_each(shared_path: str) -> None:
    start = spawn.Barrier(PROCESSES)
    receive, send = spawn.Pipe(duplex=False)
    workers = [
        spawn.Process(target=shared_workers.race_add_and_pop, args=(shared_path, n, start, send))
        for n in range(PROCESSES)
    ]
    run_all(workers)
    results = [receive.recv() for _ in workers]
    assert sum(added for added, _, _ in results) == 1
    assert sum(popped for _, popped, _ in results) == 1
    # They all started a server at once; one got the store, all used it.
    assert len({server for _, _, server in results}) == 1


def test_puts_and_deletes_from_eight_processes_leave_a_sound_store(shared_path: str) -> None:
    keys = 200
    start = spawn.Barrier(PROCESSES)
    run_all(
        [
            spawn.Process(target=shared_workers.write_and_delete, args=(shared_path, n, start, keys))
            for n in range(PROCESSES)
        ]
    )
    with vantorel.open(shared_path, shared=True) as store:
        report = store.verify(deep=True)
        assert report["problems"] == []
        assert store.count_keys() == PROCESSES * keys // 2
        expected = {
            f"w{n}:{i}": shared_workers.expected_value(n, i).encode()
            for n in range(PROCESSES)
            for i in range(1, keys, 2)
        }
        assert dict(store.items()) == expected


MEMOIZE_FROM_A_POOL = """
    import multiprocessing, os, sys, vantorel
    store = vantorel.open(sys.argv[1], shared=True, idle_exit=5)

    @store.memoize()
    def square(x):
        store.put(f"computed:{x}:{os.getpid()}", "")
        return x * x

    if __name__ == "__main__":
        # The default start method (fork): the workers inherit the store.
        with multiprocessing.Pool(8) as pool:
            first = pool.map(square, range(16))
            again = pool.map(square, range(16))
        assert first == again == [square(x) for x in range(16)]
        computed = [key.split(":")[1] for key in store.keys("computed:")]
        assert sorted(computed, key=int) == [str(x) for x in range(16)], computed
        print("ok")
"""


def test_memoize_shares_results_across_a_pool_and_its_parent(shared_path: str) -> None:
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(MEMOIZE_FROM_A_POOL), shared_path],
        capture_output=True,
        text=True,
        timeout=TIMEOUT_S,
    )
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr


def test_the_server_exits_once_idle_and_the_next_open_starts_another(shared_path: str) -> None:
    with vantorel.open(shared_path, shared=True, idle_exit=0.5) as store:
        store.put("k", "v")
        first = shared_workers.server_pid(store)
    deadline = time.monotonic() + TIMEOUT_S
    while _alive(first) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not _alive(first)
    with vantorel.open(shared_path, shared=True, idle_exit=5) as store:
        assert store.get("k") == b"v"
        assert shared_workers.server_pid(store) != first


def test_the_command_line_goes_through_the_running_server(shared_path: str) -> None:
    with vantorel.open(shared_path, shared=True, idle_exit=5) as store:
        store.put("k", "v")
        for command in (["evict", "--target", "0"], ["compact"], ["rm", "k"]):
            done = subprocess.run(
                [sys.executable, "-m", "vantorel", command[0], shared_path, *command[1:]],
                capture_output=True,
                text=True,
                timeout=TIMEOUT_S,
            )
            assert done.returncode == 0, (command, done.stderr)
        assert "k" not in store


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"read_only": True}, TypeError),
        ({"enable_gc": False}, TypeError),
        ({"idle_exit": 0}, ValueError),
        ({"idle_exit": "60"}, TypeError),
    ],
    ids=["read-only", "options", "idle-exit-zero", "idle-exit-text"],
)
def test_shared_open_refuses(db_path: Path, kwargs: dict, error: type) -> None:
    with pytest.raises(error):
        vantorel.open(db_path, shared=True, **kwargs)


def test_idle_exit_is_for_shared_opens(db_path: str) -> None:
    with pytest.raises(TypeError, match="idle_exit is for open"):
        vantorel.open(db_path, idle_exit=5)


def test_a_server_that_cannot_start_is_reported_with_its_stderr(tmp_path: Path) -> None:
    server_process.require_server()
    not_a_store = tmp_path / "file"
    not_a_store.write_text("not a store")
    with pytest.raises(vantorel.ServerConnectionError, match="exited with status .*its stderr: .+"):
        vantorel.open(not_a_store, shared=True)


def test_a_store_an_embedded_open_holds_is_reported_in_use(shared_path: str) -> None:
    # The started server exits as in use and no winner appears: after the
    # grace for one, the error is the Store's, with what the server said.
    with vantorel.open(shared_path):
        with pytest.raises(vantorel.StoreInUseError, match="status 75.*StoreInUseError"):
            vantorel.open(shared_path, shared=True)
