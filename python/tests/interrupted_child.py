"""A child process sent SIGINT once it says it is under way, killed should
it hang: the shared harness of the Ctrl-C tests."""

from __future__ import annotations

import signal
import subprocess
import sys


def interrupt_when_ready(
    argv: list[str], ready: bytes, *, ready_on: str = "stderr", timeout: float = 60
) -> tuple[int, bytes, bytes]:
    """Runs ``python argv...``, waits for the line ``ready`` on its
    ``ready_on`` stream ("stdout" or "stderr"), sends SIGINT, and returns its
    exit status, stdout and stderr (after the ready line)."""
    child = subprocess.Popen(
        [sys.executable, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    try:
        stream = child.stdout if ready_on == "stdout" else child.stderr
        assert stream is not None
        assert stream.readline() == ready
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    return child.returncode, stdout, stderr
