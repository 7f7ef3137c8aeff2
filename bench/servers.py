"""Servers a benchmark run starts and stops: `vantorel serve` and
redis-server, each in its own process group so that stopping it stops
everything it started.

Neither is pinned here: the runner is started under taskset, and a server
inherits its CPUs, as its clients do.
"""

from __future__ import annotations

import ctypes
import os
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

START_TIMEOUT_S = 60.0
STOP_TIMEOUT_S = 30.0
# prctl(2): the signal the kernel sends a process when its parent dies.
_PR_SET_PDEATHSIG = 1
# The one line `vantorel serve` prints once it listens (server/PROTOCOL.md).
READY_PREFIX = "vantorel-server: ready "
REDIS_SETTINGS = "appendonly yes, appendfsync no, save '' (no snapshots), loopback TCP"


class ServerError(RuntimeError):
    """A server did not start, or stopped on its own."""


class Server:
    """A started server; `with` stops it (SIGTERM to its process group,
    SIGKILL after STOP_TIMEOUT_S)."""

    def __init__(
        self,
        argv: list[str],
        name: str,
        *,
        reads_stdout: bool,
        stderr_path: Path | None = None,
        stop_signal: int = signal.SIGTERM,
        **popen: object,
    ):
        """`reads_stdout`: stdout is a pipe for the caller to read; else
        it is discarded, so a chatty server never blocks on a full pipe.
        `stderr_path`: a file its stderr is appended to, kept after the
        stop (else a temporary file). `stop_signal`: what asks it to stop.
        `popen`: more of subprocess.Popen's arguments (user, group, cwd)."""
        self.name = name
        self._stop_signal = stop_signal
        self._stderr = open(stderr_path, "a+b") if stderr_path else tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if reads_stdout else subprocess.DEVNULL,
            stderr=self._stderr,
            preexec_fn=_own_group_tied_to_parent,
            **popen,
        )
        self.pid = self.process.pid

    def __enter__(self) -> Server:
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def failure(self, what: str) -> ServerError:
        self._stderr.seek(0)
        tail = self._stderr.read().decode(errors="backslashreplace").strip()[-2000:]
        status = self.process.poll()
        state = "still running" if status is None else f"exit status {status}"
        return ServerError(f"{self.name} {what} ({state}); stderr: {tail or '(empty)'}")

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.pid, self._stop_signal)
            try:
                self.process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, signal.SIGKILL)
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()
        self._stderr.close()


def _own_group_tied_to_parent() -> None:
    """In the child before exec: a process group of its own (stopped as a
    whole), and SIGTERM when the process that started it dies, so that a
    run killed on its timeout leaves no server behind."""
    os.setsid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def vantorel_serve(store: Path, *options: str) -> tuple[Server, dict[str, str]]:
    """`python -m vantorel serve STORE OPTIONS...`, started, and where it
    listens: {"unix": path, "tcp": "host:port"} as its ready line says."""
    server = Server(
        [sys.executable, "-m", "vantorel", "serve", str(store), *options],
        "vantorel",
        reads_stdout=True,
    )
    try:
        line = _ready_line(server)
    except BaseException:
        server.stop()
        raise
    return server, dict(part.split("=", 1) for part in line[len(READY_PREFIX) :].split())


def _ready_line(server: Server) -> str:
    with selectors.DefaultSelector() as waiting:
        waiting.register(server.process.stdout, selectors.EVENT_READ)
        if not waiting.select(START_TIMEOUT_S):
            raise server.failure(f"printed no ready line in {START_TIMEOUT_S:.0f} s")
    line = server.process.stdout.readline().decode(errors="replace").strip()
    if not line:  # its stdout closed: it is exiting
        server.process.wait(START_TIMEOUT_S)
        raise server.failure("exited before it was ready")
    if not line.startswith(READY_PREFIX):
        raise server.failure(f"printed {line!r} instead of its ready line")
    return line


def redis_server(workdir: Path, port: int) -> Server:
    """redis-server on loopback `port`, its files in `workdir`: an
    append-only file written without fsync (the nearest to vantorel's
    unsynced log), no snapshots."""
    server = Server(
        [
            "redis-server", "--port", str(port), "--bind", "127.0.0.1", "--dir", str(workdir),
            "--appendonly", "yes", "--appendfsync", "no", "--save", "",
        ],
        "redis-server",
        reads_stdout=False,
    )
    try:
        _wait_for_port(server, port)
    except BaseException:
        server.stop()
        raise
    return server


def _wait_for_port(server: Server, port: int) -> None:
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if server.process.poll() is not None:
            raise server.failure("exited before it listened")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise server.failure(f"did not listen on port {port} in {START_TIMEOUT_S:.0f} s")
