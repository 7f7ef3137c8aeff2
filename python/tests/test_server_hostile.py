"""The server reads outside input: malformed frames, requests over the
bounds, slow clients, clients that never read, too many clients, wrong
passwords. Each gets its answer or is closed; the server serves the rest."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time

import pytest
import redis

from server_support import ServerProcess

# Far beyond what any of these exchanges needs; a hang fails the test.
IO_TIMEOUT = 30.0


def raw_connection(served: ServerProcess) -> socket.socket:
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(IO_TIMEOUT)
    sock.connect(served.addresses["unix"])
    return sock


def read_until_closed(sock: socket.socket, limit: int = 1 << 26) -> bytes:
    received = b""
    while len(received) < limit:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        received += chunk
    return received


def assert_still_serving(served: ServerProcess) -> None:
    with served.client() as client:
        assert client.ping()


@pytest.mark.parametrize(
    ("frame", "error"),
    [
        (b"*x\r\n", b"invalid multibulk length"),
        (b"*1000000000\r\n", b"invalid multibulk length"),
        (b"*1\r\n:3\r\n", b"expected '$'"),
        (b"*1\r\n$-5\r\n", b"invalid bulk length"),
        (b"*1\r\n$2000\r\n", b"invalid bulk length"),
        (b"*1\r\n$3\r\nabcXY", b"expected CRLF after bulk string"),
        (b"x" * 5000 + b"\r\n", b"too big inline request"),
    ],
    ids=["bad-count", "billion-elements", "not-bulk", "negative-bulk", "bulk-over-bound",
         "no-crlf", "inline-over-bound"],
)
def test_malformed_input_is_answered_and_closed(server, frame: bytes, error: bytes) -> None:
    served = server("--max-bulk-bytes", "1000", "--max-inline-bytes", "4096")
    with raw_connection(served) as sock:
        sock.sendall(b"*1\r\n$4\r\nPING\r\n" + frame)
        reply = read_until_closed(sock)
    assert reply == b"+PONG\r\n-ERR Protocol error: " + error + b"\r\n"
    assert_still_serving(served)


def test_slow_request_is_cut_off(server) -> None:
    served = server("--request-timeout", "0.5")
    with raw_connection(served) as sock:
        sock.sendall(b"*1\r\n$4\r\nPI")  # and never the rest
        assert read_until_closed(sock) == b""
    assert_still_serving(served)


def test_idle_client_is_cut_off(server) -> None:
    served = server("--timeout", "0.5")
    with raw_connection(served) as sock:
        sock.sendall(b"PING\r\n")
        assert read_until_closed(sock) == b"+PONG\r\n"


def test_client_that_never_reads_is_closed_at_the_output_bound(server) -> None:
    served = server("--max-output-bytes", "500000")
    with served.client() as client:
        client.set("big", b"x" * 200_000)
    requests = b"*2\r\n$3\r\nGET\r\n$3\r\nbig\r\n" * 500  # 100 MB of replies
    with raw_connection(served) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            sock.sendall(requests)
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed while we were still sending: the bound held
        assert_still_serving(served)
        assert len(read_until_closed(sock)) < 50 * 200_000
    served.stop()
    assert "output buffer limit reached" in served.stderr()


def bulk_reply(sock: socket.socket, request: bytes) -> bytes:
    """Sends one inline request and reads its bulk-string reply whole."""
    sock.sendall(request + b"\r\n")
    received = b""
    while b"\r\n" not in received:
        received += sock.recv(65536)
    header, _, body = received.partition(b"\r\n")
    assert header.startswith(b"$"), header
    length = int(header[1:])
    while len(body) < length + 2:
        body += sock.recv(65536)
    return body[:length]


def wait_for_clients(sock: socket.socket, count: int) -> None:
    """Waits, through `sock`, until the server counts `count` clients: a
    close is seen by the server some time after the client makes it."""
    deadline = time.monotonic() + IO_TIMEOUT
    while len(bulk_reply(sock, b"CLIENT LIST").splitlines()) != count:
        assert time.monotonic() < deadline, "the server never saw the close"
        time.sleep(0.01)


def test_clients_over_the_bound_are_refused(server) -> None:
    served = server("--max-clients", "3")
    held = [raw_connection(served) for _ in range(3)]
    try:
        for sock in held:
            sock.sendall(b"PING\r\n")
            assert sock.recv(100) == b"+PONG\r\n"
        with raw_connection(served) as extra:
            assert read_until_closed(extra) == b"-ERR max number of clients reached\r\n"
        held.pop().close()
        wait_for_clients(held[0], 2)
        with raw_connection(served) as again:  # a place came free
            again.sendall(b"PING\r\n")
            assert again.recv(100) == b"+PONG\r\n"
    finally:
        for sock in held:
            sock.close()


SECRET = "correct horse battery staple"


@pytest.fixture
def guarded(server, tmp_path) -> ServerProcess:
    password_file = tmp_path / "password"
    password_file.write_text(SECRET + "\n")
    return server("--password-file", str(password_file))


def test_password_required_and_checked(guarded: ServerProcess) -> None:
    with guarded.client() as anonymous:
        with pytest.raises(redis.AuthenticationError):
            anonymous.get("k")
    for attempt in range(3):
        with guarded.client(password=f"wrong {attempt}") as wrong:
            with pytest.raises(redis.AuthenticationError):
                wrong.ping()
    with guarded.client(password=SECRET) as right:
        assert right.set("k", "v")
        listing = right.execute_command("CLIENT LIST")
        info = right.execute_command("INFO everything")
        assert SECRET.encode() not in listing and SECRET.encode() not in info
    with guarded.client(password=SECRET, protocol=3) as resp3:
        assert resp3.get("k") == b"v"
    guarded.stop()
    assert SECRET not in guarded.stderr()


def test_password_from_environment(server) -> None:
    served = server(env={"VANTOREL_PASSWORD": SECRET})
    with served.client(password=SECRET) as client:
        assert client.ping()


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--listen", "0.0.0.0:0"], "needs a password"),
        (["--tls-cert", "c.pem"], "go together"),
        (["--max-clients", "x"], "non-negative integer"),
        (["--bogus", "1"], "unknown option"),
    ],
    ids=["public-bind-without-password", "cert-without-key", "bad-number", "unknown"],
)
def test_refused_configurations(tmp_path, options: list[str], message: str) -> None:
    done = subprocess.run(
        [sys.executable, "-m", "vantorel", "serve", str(tmp_path / "db"), *options],
        capture_output=True,
        text=True,
        timeout=60,
        env={k: v for k, v in os.environ.items() if k != "VANTOREL_PASSWORD"},
    )
    assert done.returncode != 0
    assert message in done.stderr


def test_second_server_of_one_socket_is_refused(server) -> None:
    served = server()
    done = subprocess.run(
        [sys.executable, "-m", "vantorel", "serve", str(served.store_path.parent / "other"),
         "--unix", served.addresses["unix"]],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode != 0
    assert "a server already listens on" in done.stderr
    assert_still_serving(served)
