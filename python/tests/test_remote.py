"""The client side of RemoteStore: addresses, passwords, the error replies it
maps, fork(), and a server that goes away. The connection itself is the
same for any Redis server, so these run against Debian's redis-server, on a
Unix socket of the test's own."""

from __future__ import annotations

import os
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import redis._parsers.base

import vantorel
from vantorel._connect import parse_address
from vantorel._remote_errors import remote_error

TIMEOUT_S = 60
PASSWORD = "s3cret-not-for-logs"


class RedisServer:
    """redis-server on a Unix socket, in its own process group."""

    def __init__(self, directory: Path, *settings: str) -> None:
        self.socket = str(directory / "redis.sock")
        self.address = f"unix://{self.socket}"
        self._args = [
            "redis-server", "--port", "0", "--unixsocket", self.socket,
            "--save", "", "--appendonly", "no", "--dir", str(directory), *settings,
        ]  # fmt: skip
        self.process: subprocess.Popen[bytes] | None = None
        self.start()

    def start(self) -> None:
        self.process = subprocess.Popen(
            self._args, stdout=subprocess.DEVNULL, start_new_session=True
        )
        deadline = time.monotonic() + TIMEOUT_S
        while not os.path.exists(self.socket):
            assert self.process.poll() is None, "redis-server exited"
            assert time.monotonic() < deadline, "redis-server did not start"
            time.sleep(0.01)

    def kill(self) -> None:
        assert self.process is not None
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(TIMEOUT_S)
        if os.path.exists(self.socket):
            os.unlink(self.socket)


@pytest.fixture
def redis_server(tmp_path: Path) -> Iterator[RedisServer]:
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed (scripts/bootstrap.sh installs it)")
    server = RedisServer(tmp_path)
    yield server
    server.kill()


def run_python(code: str, *args: str) -> str:
    """Runs `code` in a new interpreter, killed after TIMEOUT_S; its stdout."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=TIMEOUT_S,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


ADDRESSES = {
    "unix": ("unix:///run/x.sock", {"unix_socket_path": "/run/x.sock"}, "unix:///run/x.sock"),
    "tcp": ("vantorel://127.0.0.1:7000", {"host": "127.0.0.1", "port": 7000}, None),
    "tls": (
        "vantorels://db.example:7001",
        {"host": "db.example", "port": 7001, "ssl": True},
        None,
    ),
}


@pytest.mark.parametrize(("address", "settings", "shown"), ADDRESSES.values(), ids=ADDRESSES)
def test_addresses(address: str, settings: dict, shown: str | None) -> None:
    parsed = parse_address(address)
    assert parsed.settings == settings
    assert parsed.text == (shown or address)


BAD_ADDRESSES = {
    "password-in-url": ("vantorel://:pw@127.0.0.1:7000", "not in the address"),
    "user-in-url": ("vantorel://me@127.0.0.1:7000", "not in the address"),
    "no-port": ("vantorel://127.0.0.1", "needs a host and a port"),
    "other-scheme": ("redis://127.0.0.1:6379", "expected unix:///path"),
    "no-socket-path": ("unix://", "no socket path"),
}


@pytest.mark.parametrize(("address", "message"), BAD_ADDRESSES.values(), ids=BAD_ADDRESSES)
def test_bad_addresses_are_refused(address: str, message: str) -> None:
    with pytest.raises(ValueError, match=message) as raised:
        vantorel.connect(address)
    assert "pw" not in str(raised.value).replace("password", "")


# Error replies as the server sends them, and what the Store raises for the
# same failure. redis-py strips the first word of some (READONLY) itself.
ERROR_REPLIES = {
    "not-found": ("NOTFOUND NotFound: ", vantorel.NotFoundError, "NotFound: "),
    "corruption": ("CORRUPTION Corruption: bad", vantorel.CorruptionError, "Corruption: bad"),
    "invalid": (
        "INVALID Invalid argument: x",
        vantorel.InvalidArgumentError,
        "Invalid argument: x",
    ),
    "io": ("IOERR IO error: disk", vantorel.IOError, "IO error: disk"),
    "timed-out": (
        "TIMEDOUT Operation timed out: Put exceeded max_retries",
        vantorel.TimedOutError,
        "Operation timed out: Put exceeded max_retries",
    ),
    "busy": ("BUSY Resource busy: ", vantorel.BusyError, "Resource busy: "),
    "read-only": (
        "READONLY Not implemented: read-only",
        vantorel.ReadOnlyError,
        "Not implemented: read-only",
    ),
    "in-use": ("INUSE IO error: lock", vantorel.StoreInUseError, "IO error: lock"),
    "other": ("STOREERR Not implemented: x", vantorel.VantorelError, "Not implemented: x"),
    "protocol": (
        "ERR unknown command 'X'",
        vantorel.VantorelError,
        "ERR unknown command 'X'",
    ),
}


@pytest.mark.parametrize(("reply", "error_class", "text"), ERROR_REPLIES.values(), ids=ERROR_REPLIES)
def test_error_replies_raise_what_the_store_raises(
    reply: str, error_class: type, text: str
) -> None:
    error = remote_error(redis._parsers.base.BaseParser.parse_error(reply), "unix:///s")
    assert type(error) is error_class
    assert error.args == (text,)


def test_a_server_that_is_not_there_is_a_connection_error(tmp_path: Path) -> None:
    with pytest.raises(vantorel.ServerConnectionError) as raised:
        vantorel.connect(f"unix://{tmp_path}/none.sock")
    assert isinstance(raised.value, vantorel.IOError)
    assert isinstance(raised.value, ConnectionError)


def test_password_from_the_environment_and_never_shown(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    server = RedisServer(tmp_path, "--requirepass", PASSWORD)
    try:
        with pytest.raises(vantorel.ServerConnectionError) as refused:
            vantorel.connect(server.address, password="wrong")
        assert PASSWORD not in str(refused.value)
        monkeypatch.setenv("VANTOREL_PASSWORD", PASSWORD)
        with vantorel.connect(server.address) as store:
            store.put("k", "v")
            assert store.get("k") == b"v"
            assert PASSWORD not in repr(store)
    finally:
        server.kill()


def test_closed_remote_store_refuses_calls(redis_server: RedisServer) -> None:
    store = vantorel.connect(redis_server.address)
    store.close()
    store.close()
    assert store.closed
    assert repr(store) == f"<vantorel.RemoteStore address='{redis_server.address}' closed=True>"
    with pytest.raises(ValueError, match="^Store is closed$"):
        store.put("k", 1)  # closed is reported before the value's type
    with pytest.raises(ValueError, match="^Store is closed$"):
        store.keys()


def test_a_forked_child_connects_anew(redis_server: RedisServer) -> None:
    # In a child process killed on a timeout: fork() with a live connection.
    out = run_python(
        """
        import os, sys, vantorel
        store = vantorel.connect(sys.argv[1])
        store.put("k", "parent")
        parent_id = store._connection().client_id()
        pid = os.fork()
        if pid == 0:
            ok = store._connection().client_id() != parent_id and store.get("k") == b"parent"
            store.put("k", "child")
            store.close()
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        # The child's close did not touch the parent's socket.
        assert store._connection().client_id() == parent_id
        print(os.waitstatus_to_exitcode(status), store.get("k").decode())
        """,
        redis_server.address,
    )
    assert out.split() == ["0", "child"]


KILLED_UNDER_LOAD = """
    import os, signal, sys, threading, vantorel
    store = vantorel.connect(sys.argv[1])
    started = threading.Barrier(5)
    failures = []
    def write(n):
        started.wait()
        try:
            for i in range(10**9):
                store.put(f"{n}:{i}", "v" * 100)
        except vantorel.ServerConnectionError as error:
            failures.append(error)
    threads = [threading.Thread(target=write, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    started.wait()
    os.killpg(int(sys.argv[2]), signal.SIGKILL)
    for thread in threads:
        thread.join()
    assert len(failures) == 4, failures
    try:
        store.get("0:0")
    except vantorel.ServerConnectionError:
        print("refused", flush=True)
    sys.stdin.readline()  # the server is back
    store.put("k", "v")
    print(store.get("k").decode(), flush=True)
"""


def test_a_killed_server_fails_calls_at_once_and_a_restarted_one_serves(
    redis_server: RedisServer,
) -> None:
    # Threads writing when the server is killed: each call in flight and
    # every later one raises ServerConnectionError, none hangs (the client
    # runs in a subprocess with a timeout); once a server is back, the same
    # RemoteStore works again.
    client = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(KILLED_UNDER_LOAD), redis_server.address,
         str(redis_server.process.pid)],  # type: ignore[union-attr]
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        ready, _, _ = select.select([client.stdout], [], [], TIMEOUT_S)
        assert ready, "the client hung"
        assert client.stdout.readline() == "refused\n", client.stderr.read()  # type: ignore[union-attr]
        redis_server.kill()
        redis_server.start()
        out, err = client.communicate("back\n", timeout=TIMEOUT_S)
        assert (client.returncode, out) == (0, "v\n"), err
    finally:
        client.kill()
        client.wait()


def test_server_connection_error_is_a_vantorel_io_error_and_a_connection_error() -> None:
    assert issubclass(vantorel.ServerConnectionError, vantorel.IOError)
    assert issubclass(vantorel.ServerConnectionError, ConnectionError)
    assert vantorel.ServerConnectionError.__module__ == "vantorel"
