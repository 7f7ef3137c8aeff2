"""A store server in a subprocess for the server tests: started on a Unix
socket in the test's directory (or loopback TCP), its ready line read, and
stopped (killed when it does not stop in time)."""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import redis

# Long enough for a loaded machine; a server that takes longer is broken.
START_TIMEOUT = 30.0
STOP_TIMEOUT = 30.0


class ServerProcess:
    """`python -m vantorel serve PATH ...` and where it listens."""

    def __init__(self, store_path: Path | str, *options: str, env: dict[str, str] | None = None):
        """`store_path`: a store's directory, its socket beside it unless
        --unix is given, or a PostgreSQL URL, which needs --unix."""
        self.store_path = store_path
        args = [sys.executable, "-m", "vantorel", "serve", str(store_path)]
        if "--unix" not in options:
            args += ["--unix", str(Path(store_path).parent / "s.sock")]
        args += list(options)
        self.process = subprocess.Popen(
            args,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env={**os.environ, **(env or {})},
        )
        self.addresses = self._read_ready_line()

    def _read_ready_line(self) -> dict[str, str]:
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], START_TIMEOUT)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.startswith("vantorel-server: ready "):
            self.kill()
            raise AssertionError(f"server did not start: {line!r} {self.stderr()!r}")
        words = line.split()[2:]
        return dict(word.split("=", 1) for word in words)

    @property
    def tcp_port(self) -> int:
        address = self.addresses.get("tcp") or self.addresses["tls"]
        return int(address.rsplit(":", 1)[1])

    def client(self, **kwargs) -> redis.Redis:
        kwargs.setdefault("socket_timeout", 30)
        # RESP2 unless asked: redis-py 8 would otherwise negotiate RESP3.
        kwargs.setdefault("protocol", 2)
        return redis.Redis(unix_socket_path=self.addresses["unix"], **kwargs)

    def stop(self, sig: int = signal.SIGTERM) -> int:
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("server did not stop") from None

    def wait(self, timeout: float = STOP_TIMEOUT) -> int:
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("server did not exit") from None

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(STOP_TIMEOUT)

    def stderr(self) -> str:
        """What the server logged; only once it has exited."""
        if self.process.poll() is None or self.process.stderr is None:
            return ""
        return self.process.stderr.read().decode(errors="replace")

    def close_pipes(self) -> None:
        for pipe in (self.process.stdout, self.process.stderr):
            if pipe is not None:
                pipe.close()


def as_map(reply) -> dict:
    """A map reply as RESP3 gives it, from RESP2's flat array too."""
    if isinstance(reply, dict):
        return reply
    return dict(zip(reply[0::2], reply[1::2]))


def wait_until(predicate, timeout: float = 30.0, interval: float = 0.05) -> bool:
    """Polls `predicate` until it holds or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
