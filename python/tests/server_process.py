"""A store server for a test: started in its own process group on a Unix
socket under the test's directory, stopped (the whole group) at the end, so
that no server outlives its test."""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager

import pytest

import vantorel

READY_TIMEOUT_S = 30
STOP_TIMEOUT_S = 10


def require_server() -> None:
    if not vantorel.SERVER_AVAILABLE:
        pytest.skip("this build has no store server (vantorel.SERVER_AVAILABLE is False)")


class Server:
    """A running `python -m vantorel serve`."""

    def __init__(self, store_path: str, socket: str, *extra: str) -> None:
        self.store_path = store_path
        self.socket = socket
        self.address = f"unix://{socket}"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "vantorel", "serve", store_path, "--unix", socket, *extra],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        self._wait_ready()

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + READY_TIMEOUT_S
        assert self.process.stdout is not None
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                line = self.process.stdout.readline()
                if b"ready" in line:
                    return
                if not line:
                    break
        assert self.process.stderr is not None
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(STOP_TIMEOUT_S)
        stderr = self.process.stderr.read()
        self.kill()
        raise AssertionError(f"server did not start: {stderr!r}")

    def kill(self, sig: int = signal.SIGKILL) -> None:
        """Signals the server's whole process group, waits for it (SIGKILL
        after STOP_TIMEOUT_S) and closes its pipes."""
        try:
            os.killpg(self.process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(STOP_TIMEOUT_S)
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()

    def stop(self) -> None:
        """Stops the server as an operator would (SIGTERM: the store is
        closed), then makes sure nothing of it is left."""
        self.kill(signal.SIGTERM)


@contextmanager
def serving(store_path: str, socket: str, *extra: str) -> Iterator[Server]:
    server = Server(store_path, socket, *extra)
    try:
        yield server
    finally:
        server.stop()
