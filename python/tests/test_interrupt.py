"""Ctrl-C stops the long store calls: each raises KeyboardInterrupt soon,
saying what it did, and leaves a sound store. Each call runs in a child
process sent SIGINT once its progress callback has said it is under way,
killed should it hang."""

from __future__ import annotations

import signal
import subprocess
import sys
from pathlib import Path

import pytest
from interrupt_worker import CALLS

import vantorel

WORKER = str(Path(__file__).with_name("interrupt_worker.py"))


def run_interrupted(path: str, call: str) -> str:
    child = subprocess.Popen(
        [sys.executable, WORKER, path, call],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "ready\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    return out.strip()


@pytest.mark.parametrize("call", CALLS, ids=CALLS)
def test_ctrl_c_stops_the_call_and_says_what_it_did(big_store: str, call: str) -> None:
    ended = run_interrupted(big_store, call)
    assert ended.startswith(f"interrupted {call} interrupted"), ended
    with vantorel.open(big_store, read_only=True) as store:
        assert store.verify()["problems"] == []
