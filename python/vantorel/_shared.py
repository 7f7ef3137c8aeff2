"""Shared opens: ``vantorel.open(path, shared=True)`` in every process.

The first caller finds no server at the store's socket and starts one
(``python -m vantorel serve PATH --idle-exit SECONDS``, a new program in its
own session, not a fork of the caller); every caller then connects to it.
When several start one at once, the store's lock lets one server in; the
others fail to open the store and exit, and their callers connect to the
winner.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from typing import IO

from ._connect import connect, server_socket
from ._remote import RemoteStore
from ._remote_errors import ServerConnectionError
from ._vantorel import StoreInUseError

DEFAULT_IDLE_EXIT_SECONDS = 60.0

# Bounds of the wait for a server to answer: opening a large store replays
# its log; a server that lost the store's lock leaves the winner this long
# to start listening.
START_TIMEOUT_SECONDS = 30.0
WINNER_GRACE_SECONDS = 5.0
# The exit status of a server that found the store in use (EX_TEMPFAIL):
# another server has it, or is opening it.
IN_USE_STATUS = 75
_POLL_SECONDS = 0.02

# The end of a failed server's stderr that an error shows.
_STDERR_SHOWN = 2000

# The servers this process started: a server outlives the open that started
# it, and is reaped here once it has exited rather than left a zombie.
_started: list[subprocess.Popen[bytes]] = []


def open_shared(path: str | os.PathLike[str], idle_exit: float | None) -> RemoteStore:
    """A RemoteStore on the server of the store at ``path``, started first
    if none runs; it exits after ``idle_exit`` seconds without clients."""
    idle = DEFAULT_IDLE_EXIT_SECONDS if idle_exit is None else _checked_idle_exit(idle_exit)
    store_path = os.path.realpath(os.fspath(path))
    socket = server_socket(store_path)
    try:
        return connect(f"unix://{socket}")
    except ServerConnectionError:
        pass  # none runs, or a dead one left its socket
    with tempfile.TemporaryFile() as stderr:
        server = _start_server(store_path, idle, stderr)
        return _wait_for_server(server, socket, store_path, stderr)


def _checked_idle_exit(idle_exit: object) -> float:
    if isinstance(idle_exit, bool) or not isinstance(idle_exit, (int, float)):
        raise TypeError(f"idle_exit must be a number of seconds, not {type(idle_exit).__name__}")
    if not idle_exit > 0:
        raise ValueError(f"idle_exit must be positive, not {idle_exit!r}")
    return float(idle_exit)


def _start_server(store_path: str, idle_exit: float, stderr: IO[bytes]) -> subprocess.Popen[bytes]:
    _started[:] = [server for server in _started if server.poll() is None]
    # A password, if any, stays in the environment (VANTOREL_PASSWORD),
    # never on the command line.
    server = subprocess.Popen(
        [sys.executable, "-m", "vantorel", "serve", store_path, "--idle-exit", repr(idle_exit)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=stderr,
        cwd="/",
        start_new_session=True,
    )
    _started.append(server)
    return server


def _wait_for_server(
    server: subprocess.Popen[bytes], socket: str, store_path: str, stderr: IO[bytes]
) -> RemoteStore:
    """Connects once a server answers at ``socket``: ours, or the one that
    won the store's lock if ours exited."""
    deadline = time.monotonic() + START_TIMEOUT_SECONDS
    while True:
        try:
            return connect(f"unix://{socket}")
        except ServerConnectionError as error:
            last_error = error
        status = server.poll()
        if status is not None and status != IN_USE_STATUS:
            raise ServerConnectionError(_start_failure(server, store_path, stderr, last_error))
        if status is not None:
            deadline = min(deadline, time.monotonic() + WINNER_GRACE_SECONDS)
        if time.monotonic() > deadline:
            # In use with no server answering: an embedded open holds it.
            failure = StoreInUseError if status == IN_USE_STATUS else ServerConnectionError
            raise failure(_start_failure(server, store_path, stderr, last_error))
        time.sleep(_POLL_SECONDS)


def _start_failure(
    server: subprocess.Popen[bytes], store_path: str, stderr: IO[bytes], error: Exception
) -> str:
    status = server.poll()
    state = "is still starting" if status is None else f"exited with status {status}"
    stderr.seek(0)
    output = stderr.read().decode("utf-8", "backslashreplace").strip()[-_STDERR_SHOWN:]
    return (
        f"no server answers for the store at {store_path}: the one started "
        f"{state} ({error}); its stderr: {output or '(empty)'}"
    )
