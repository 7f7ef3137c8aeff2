"""Store servers for the tests of RemoteStore and shared opens: the server
tests' ServerProcess, on a Unix socket in the test's directory, stopped at
the end of the test so that none outlives it."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest
from server_support import ServerProcess

import vantorel


def require_server() -> None:
    if not vantorel.SERVER_AVAILABLE:
        pytest.skip("this build has no store server (vantorel.SERVER_AVAILABLE is False)")


def address(server: ServerProcess) -> str:
    """The server's Unix socket, as vantorel.connect takes it."""
    return f"unix://{server.addresses['unix']}"


def stop(server: ServerProcess, signal: int | None = None) -> None:
    """Stops the server (SIGTERM: the store is closed, or `signal`), killed
    if it does not stop in time, and closes its pipes."""
    try:
        server.stop() if signal is None else server.stop(signal)
    finally:
        server.close_pipes()


@contextmanager
def serving(store_path: str, *options: str) -> Iterator[ServerProcess]:
    server = ServerProcess(Path(store_path), *options)
    try:
        yield server
    finally:
        stop(server)
