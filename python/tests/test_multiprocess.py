"""Several processes on one store: one writer and read-only readers, the
errors of a second writer and of a store used after fork(), and folders
that hold no store."""

from __future__ import annotations

import multiprocessing
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import crash_worker
import multiprocess_workers
import store_invariants
import vantorel
from test_crash_safety import Model, applied, observed_model, parse_report

SPAWN = multiprocessing.get_context("spawn")
TIMEOUT_S = 60


def start(target, path: str):  # noqa: ANN001, ANN202 - a worker and its pipe
    parent, child = SPAWN.Pipe()
    process = SPAWN.Process(target=target, args=(path, child))
    process.start()
    deadline = time.monotonic() + TIMEOUT_S
    while not parent.poll(0.1):
        assert process.is_alive() and time.monotonic() < deadline, "worker did not start"
    return process, parent, parent.recv()


def test_readers_see_every_acknowledged_write_whole_and_cannot_write(db_path: str) -> None:
    rng = random.Random(7)
    model: dict[str, bytes] = {}
    with vantorel.open(db_path) as store:
        store.put("first", "1")
        model["first"] = b"1"
        readers = [start(multiprocess_workers.reader, db_path) for _ in range(2)]
        assert [read_only for _, _, read_only in readers] == [True, True]
        try:
            for _ in range(6):
                for _ in range(200):
                    key = f"k{rng.randrange(40)}"
                    if rng.random() < 0.25 and key in model:
                        store.delete(key)
                        del model[key]
                    else:
                        value = crash_worker.value_bytes(rng.randrange(8))
                        store.put(key, value)
                        model[key] = value
                for _, conn, _ in readers:
                    conn.send(model)
                for _, conn, _ in readers:
                    assert conn.poll(TIMEOUT_S)
                    assert conn.recv() == []
        finally:
            for process, conn, _ in readers:
                conn.send(None)
                process.join(TIMEOUT_S)
        assert [process.exitcode for process, _, _ in readers] == [0, 0]
        assert store.get("k", None) is None


def test_reader_outlives_a_writer_killed_mid_write(tmp_path: Path) -> None:
    path = tmp_path / "store"
    command = [sys.executable, crash_worker.__file__, str(path), "11", "1000000"]
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as writer:
        assert writer.stdout is not None
        lines = [writer.stdout.readline()]
        assert lines == ["ready\n"]
        with vantorel.open(path, read_only=True) as store:
            for _ in range(300):
                lines.append(writer.stdout.readline())
                if len(lines) % 50 == 0:
                    store.refresh()
                    assert multiprocess_workers.torn_state(store) == []
            writer.send_signal(signal.SIGKILL)
            writer.wait()
            lines += writer.stdout.readlines()
            acknowledged, in_flight = parse_report(lines)
            model: Model = {}
            for operation in acknowledged:
                model = applied(model, operation)
            store.refresh()
            assert multiprocess_workers.torn_state(store) == []
            observed_model(store, model, in_flight)
    assert writer.returncode == -signal.SIGKILL
    assert store_invariants.violations(path) == []


def test_second_writer_is_told_who_holds_the_store(db_path: str) -> None:
    process, conn, _ = start(multiprocess_workers.writer, db_path)
    try:
        with pytest.raises(vantorel.IOError) as refused:
            vantorel.open(db_path)
        assert (
            f"store at {db_path} is already open for writing (by process {process.pid}); "
            "open it with read_only=True to read it meanwhile"
        ) in str(refused.value)
        with vantorel.open(db_path, read_only=True) as reader:
            assert reader.count_keys() == 0
    finally:
        conn.send(None)
        process.join(TIMEOUT_S)
    assert process.exitcode == 0


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
@pytest.mark.parametrize("read_only", [False, True], ids=["writer", "reader"])
def test_store_used_after_fork_refuses_in_the_child_only(db_path: str, read_only: bool) -> None:
    vantorel.open(db_path).close()
    store = vantorel.open(db_path, read_only=read_only)
    pid = os.fork()
    if pid == 0:  # the child reports through its exit status only
        failures = 0
        for call in (lambda: store.get("k"), store.refresh, store.count_keys, store.close):
            try:
                call()
                failures += 1
            except vantorel.VantorelError as error:
                failures += str(error) != (
                    "store was opened in another process; open it again in this one"
                )
            except BaseException:  # noqa: BLE001 - anything else is a failure
                failures += 1
        del store, call  # the destructor must not close the parent's database
        os._exit(min(failures, 100))
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert store.count_keys() == 0
    store.close()


WRITES = [
    ("put", lambda s: s.put("k", "v")),
    ("delete", lambda s: s.delete("k")),
    ("setitem", lambda s: s.__setitem__("k", "v")),
    ("delitem", lambda s: s.__delitem__("k")),
    ("sweep", lambda s: s.sweep()),
    ("prune", lambda s: s.prune(1, 1)),
    ("evict_lru", lambda s: s.evict_lru(0)),
    ("flush", lambda s: s.flush()),
]


@pytest.mark.parametrize("write", [w for _, w in WRITES], ids=[n for n, _ in WRITES])
def test_read_only_store_refuses_every_write(db_path: str, write) -> None:  # noqa: ANN001
    with vantorel.open(db_path) as writer:
        writer.put("k", "v")
        assert writer.read_only is False
        writer.refresh()  # nothing to catch up with
        with vantorel.open(db_path, read_only=True) as reader:
            assert reader.read_only is True
            with pytest.raises(vantorel.ReadOnlyError, match="store is open read-only"):
                write(reader)
            assert reader.get("k") == b"v"
        assert writer.get("k") == b"v"


def tree(path: Path) -> list[tuple[str, int]]:
    return sorted((str(p.relative_to(path)), p.stat().st_size) for p in path.rglob("*"))


def test_folder_of_other_files_is_not_made_a_store(tmp_path: Path) -> None:
    folder = tmp_path / "mydocs"
    (folder / "drafts").mkdir(parents=True)
    (folder / "letter.txt").write_text("dear")
    before = tree(folder)
    with pytest.raises(vantorel.InvalidArgumentError) as refused:
        vantorel.open(folder)
    assert f"{folder} is not a vantorel store and is not empty" in str(refused.value)
    with pytest.raises(vantorel.NotFoundError, match=str(folder)):
        vantorel.open(folder, read_only=True)
    assert tree(folder) == before
    with pytest.raises(vantorel.NotFoundError):
        vantorel.open(tmp_path / "missing", read_only=True)
    assert not (tmp_path / "missing").exists()
