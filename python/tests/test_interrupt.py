"""Ctrl-C stops the long store calls: each raises KeyboardInterrupt soon,
saying what it did, and leaves a sound store. Each call runs in a child
process sent SIGINT once its progress callback has said it is under way,
killed should it hang."""

from __future__ import annotations

from pathlib import Path

import pytest
from interrupt_worker import CALLS
from interrupted_child import interrupt_when_ready

import vantorel

WORKER = str(Path(__file__).with_name("interrupt_worker.py"))


def run_interrupted(path: str, call: str) -> str:
    status, out, err = interrupt_when_ready([WORKER, path, call], b"ready\n", ready_on="stdout")
    assert status == 0, err.decode()
    return out.decode().strip()


@pytest.mark.parametrize("call", CALLS, ids=CALLS)
def test_ctrl_c_stops_the_call_and_says_what_it_did(big_store: str, call: str) -> None:
    ended = run_interrupted(big_store, call)
    assert ended.startswith(f"interrupted {call} interrupted"), ended
    with vantorel.open(big_store, read_only=True) as store:
        assert store.verify()["problems"] == []
