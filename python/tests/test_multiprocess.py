"""Several processes on one store: one writer and read-only readers, the
errors of a second writer and of a store used or opened after fork(), and
folders that hold no store or another program's database."""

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
    # The writer gives keys expiries, which a reader sees only when the store
    # had its expiry records at the reader's open: the store gets them first.
    with vantorel.open(path) as store:
        store.put("setup", b"", ttl=60)
        store.delete("setup")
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


@pytest.mark.parametrize("writer_step", ["flush", "close"])
def test_reader_refuses_a_checkpoint_whatever_the_writer_does(
    db_path: str, tmp_path: Path, writer_step: str
) -> None:
    # A reader's view of the writer's files lags: its copy could miss data.
    writer = vantorel.open(db_path)
    try:
        writer.put("a", "committed before the reader opened")
        with vantorel.open(db_path, read_only=True) as reader:
            getattr(writer, writer_step)()
            with pytest.raises(vantorel.ReadOnlyError, match="store is open read-only"):
                reader.checkpoint(tmp_path / "copy")
            assert reader.get("a") == b"committed before the reader opened"
    finally:
        writer.close()
    assert sorted(os.listdir(tmp_path)) == ["db"]


def run_script(script: str, *args: str) -> str:
    """Runs `script` in a new interpreter, with its own children, and returns
    its stdout; kills them all when they take longer than TIMEOUT_S."""
    with subprocess.Popen(
        [sys.executable, "-c", script, *args],
        stdout=subprocess.PIPE,
        text=True,
        start_new_session=True,
    ) as process:
        try:
            out, _ = process.communicate(timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise
    assert process.returncode == 0
    return out


# Opens a store in a child made by fork(), after the parent opened one of
# its own or not; the child reports what happened on stdout.
OPEN_IN_FORKED_CHILD = """
import os, sys, vantorel
parent_store, child_store, parent_opens_first = sys.argv[1:]
if parent_opens_first == "yes":
    with vantorel.open(parent_store) as store:
        store.put("k", "parent")
pid = os.fork()
if pid == 0:
    try:
        with vantorel.open(child_store) as store:
            store.put("k", "child")
        print("opened, wrote and closed")
    except vantorel.VantorelError as error:
        print(type(error).__name__, error)
    sys.stdout.flush()
    os._exit(0)
os.waitpid(pid, 0)
"""

FORKED_OPEN_REFUSAL = (
    "VantorelError Not implemented: cannot open a store in a process forked from one that "
    "has opened a store: the database's background threads do not survive fork(); open it "
    'in a freshly started process (in Python, one started with the "spawn" or "forkserver" '
    "multiprocessing method)\n"
)


@pytest.mark.parametrize(
    ("parent_opens_first", "child_says"),
    [("yes", FORKED_OPEN_REFUSAL), ("no", "opened, wrote and closed\n")],
    ids=["parent-opened-a-store", "parent-opened-none"],
)
def test_store_opened_in_a_forked_child_works_or_is_refused_at_once(
    tmp_path: Path, parent_opens_first: str, child_says: str
) -> None:
    child_store = tmp_path / "child"
    out = run_script(OPEN_IN_FORKED_CHILD, str(tmp_path / "parent"), str(child_store), parent_opens_first)
    assert out == child_says
    if parent_opens_first == "yes":
        assert not child_store.exists()
    else:
        with vantorel.open(child_store, read_only=True) as store:
            assert store.get("k") == b"child"


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_children_started_afresh_open_stores_beside_their_parent(
    store: vantorel.Store, tmp_path: Path, method: str
) -> None:
    store.put("k", "parent")
    context = multiprocessing.get_context(method)
    child = context.Process(target=multiprocess_workers.put_one, args=(str(tmp_path / "child"),))
    child.start()
    child.join(TIMEOUT_S)
    if child.is_alive():
        child.kill()
        child.join()
    assert child.exitcode == 0
    with vantorel.open(tmp_path / "child", read_only=True) as written:
        assert written.get("k") == b"child"
    assert store.get("k") == b"parent"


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


def contents(path: Path) -> dict[str, bytes]:
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*"))}


def test_another_programs_database_is_refused_untouched(tmp_path: Path) -> None:
    rocksdict = pytest.importorskip("rocksdict")
    folder = tmp_path / "theirs"
    other = rocksdict.Rdict(str(folder))
    other["k"] = "their value"
    other.close()
    before = contents(folder)
    for read_only in (False, True):
        with pytest.raises(vantorel.InvalidArgumentError) as refused:
            vantorel.open(folder, read_only=read_only)
        assert str(refused.value) == (
            f"Invalid argument: {folder} is a RocksDB database but not a vantorel store"
        )
    assert contents(folder) == before


def test_folder_left_by_an_interrupted_first_open_becomes_a_store(tmp_path: Path) -> None:
    # What a first open killed while it wrote the database's identity leaves.
    folder = tmp_path / "db"
    folder.mkdir()
    for name in ("LOCK", "LOG", "000000.dbtmp"):
        (folder / name).write_bytes(b"")
    with vantorel.open(folder) as store:
        store.put("k", "v")
    with vantorel.open(folder, read_only=True) as store:
        assert store.get("k") == b"v"


# Waits up to 20 s for the forked child `pid`, then prints its exit code, or
# "hung" once it has been killed.
AWAIT_CHILD = """
import os, time
def await_child(pid):
    deadline = time.monotonic() + 20
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if ended[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("hung", flush=True)
    else:
        print(os.waitstatus_to_exitcode(ended[1]), flush=True)
"""

# The parent opens a store, read-only or not, keeps it open or closes it,
# and forks; the child ends as a program does, by sys.exit or by returning.
EXIT_IN_FORKED_CHILD = (
    AWAIT_CHILD
    + """
import sys, vantorel
path, read_only, keep_open, end = sys.argv[1:]
vantorel.open(path).close()
store = vantorel.open(path, read_only=read_only == "yes")
if keep_open == "no":
    store.close()
pid = os.fork()
if pid == 0:
    print("child wrote this", end=" ")  # left in the buffer for exit to flush
    if end == "sys.exit":
        sys.exit(3)
else:
    await_child(pid)
"""
)


@pytest.mark.parametrize("end", ["sys.exit", "return"])
@pytest.mark.parametrize(
    ("read_only", "keep_open"),
    [("no", "yes"), ("no", "no"), ("yes", "yes"), ("yes", "no")],
    ids=["writer-open", "writer-closed", "reader-open", "reader-closed"],
)
def test_forked_child_ends_when_it_exits_normally(
    db_path: str, read_only: str, keep_open: str, end: str
) -> None:
    # Its exit must not wait for the database's threads, left in the parent.
    out = run_script(EXIT_IN_FORKED_CHILD, db_path, read_only, keep_open, end)
    assert out == "child wrote this " + ("3\n" if end == "sys.exit" else "0\n")


# The parent opens an asyncio store and forks; the child's calls on it must
# fail at once, as those of a synchronous store do.
AIO_IN_FORKED_CHILD = (
    AWAIT_CHILD
    + """
import asyncio, sys, vantorel, vantorel.aio
async def open_store():
    store = await vantorel.aio.open(sys.argv[1])
    await store.put("k", "parent")
    return store
store = asyncio.run(open_store())
async def child_calls():
    for name, call in [
        ("get", lambda: store.get("k")),
        ("put", lambda: store.put("k", "child")),
        ("walk", lambda: anext(aiter(store.keys()))),
        ("close", store.close),
    ]:
        try:
            await asyncio.wait_for(call(), 10)
            print(name, "ran")
        except BaseException as error:
            print(name, type(error).__name__, error)
pid = os.fork()
if pid == 0:
    asyncio.run(child_calls())
    sys.stdout.flush()
    os._exit(0)
await_child(pid)
asyncio.run(store.close())
"""
)


def test_async_store_refuses_at_once_in_a_forked_child(db_path: str) -> None:
    out = run_script(AIO_IN_FORKED_CHILD, db_path)
    refusal = "VantorelError store was opened in another process; open it again in this one"
    assert out == "".join(f"{name} {refusal}\n" for name in ["get", "put", "walk", "close"]) + "0\n"
    with vantorel.open(db_path, read_only=True) as store:
        assert store.get("k") == b"parent"


# A opens a store and forks B, then ends; once A is reaped, B forks C with
# A's pid, recycled by setting the kernel's last pid. C reports what using
# the store it inherited from A does, or that the pid went to another
# process meanwhile.
RECYCLED_PID = """
import os, sys, time, vantorel
def run_child_with_pid(pid, body):
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(pid - 1))
    child = os.fork()
    if child == 0:
        body()
        os._exit(0)
    os.waitpid(child, 0)
def use_store(store, opener):
    if os.getpid() != opener:
        print("pid taken by another process", flush=True)
        return
    try:
        store.get("k")
        print("get ran", flush=True)
    except vantorel.VantorelError as error:
        print(type(error).__name__, error, flush=True)
a = os.fork()
if a == 0:
    store = vantorel.open(sys.argv[1])
    store.put("k", "v")
    opener = os.getpid()
    if os.fork() == 0:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                os.kill(opener, 0)  # succeeds until A is reaped
            except ProcessLookupError:
                break
            time.sleep(0.01)
        run_child_with_pid(opener, lambda: use_store(store, opener))
    os._exit(0)
os.waitpid(a, 0)
"""


@pytest.mark.skipif(
    not os.access("/proc/sys/kernel/ns_last_pid", os.W_OK), reason="needs to set the next pid"
)
def test_store_refuses_in_a_descendant_with_its_openers_recycled_pid(db_path: str) -> None:
    out = run_script(RECYCLED_PID, db_path)
    if out == "pid taken by another process\n":
        pytest.skip("another process took the recycled pid first")
    assert out == "VantorelError store was opened in another process; open it again in this one\n"
