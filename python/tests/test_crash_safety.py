"""A store killed with SIGKILL at random moments keeps every acknowledged
operation and the relations between its records.

Put commits without syncing the log, but a killed process leaves the page
cache behind, so nothing acknowledged may be lost. A child process
(crash_worker.py) writes and reports each operation; the parent kills it,
reopens the store and compares it with its own model of the acknowledged
operations, then checks the records on disk. Puts give their keys expiries
(none, far ahead, or already past), so recovery must keep each key's expiry
with its value, and the expiry records with the keys.

VANTOREL_CRASH_KILLS sets how many kills one run makes (default 24);
VANTOREL_CRASH_SEED replays a run whose seed a failure printed.
"""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import crash_worker
import store_invariants
import vantorel
from crash_worker import FUTURE, KEYS, TTL, VALUES, key_bytes, value_bytes

KILLS = int(os.environ.get("VANTOREL_CRASH_KILLS", "24"))
SEED = int(os.environ.get("VANTOREL_CRASH_SEED", random.randrange(2**32)))
# More than a run can finish before its kill, so most kills land mid-write.
OPERATIONS_PER_RUN = 20_000
# Share of kills aimed at start-up and recovery instead of the write loop.
EARLY_KILL_SHARE = 0.2
STARTUP_TIMEOUT_S = 60

VALUE_INDEX = {value_bytes(value): value for value in range(VALUES)}

# key -> (value index, expiry kind) of the last acknowledged put, the value
# None for a key put expired (it cannot be read); absent keys are missing.
Model = dict[int, tuple[int | None, str]]
# The (key, (value index, expiry kind)) steps of one put, delete or batch,
# applied all or none; None instead of the pair for a delete.
Operation = tuple[tuple[int, tuple[int, str] | None], ...]


@dataclass
class Run:
    killed: bool
    acknowledged: list[Operation]
    in_flight: Operation | None


def parse_report(lines: list[str]) -> tuple[list[Operation], Operation | None]:
    acknowledged: list[Operation] = []
    pending: Operation | None = None
    for line in lines:
        words = line.split()
        if words[:2] == ["begin", "put"]:
            pending = ((int(words[2]), (int(words[3]), words[4])),)
        elif words[:2] == ["begin", "delete"]:
            pending = ((int(words[2]), None),)
        elif words[:2] == ["begin", "batch"]:
            steps = (word.split(":") for word in words[2:])
            pending = tuple(
                (int(k), None if rest == ["-"] else (int(rest[0]), rest[1])) for k, *rest in steps
            )
        elif words == ["ack"] and pending is not None:
            acknowledged.append(pending)
            pending = None
        elif words == ["void"]:
            pending = None
    return acknowledged, pending


def run_worker(path: Path, seed: int, rng: random.Random) -> Run:
    """Starts a worker, kills it at a random moment and returns its report."""
    command = [sys.executable, crash_worker.__file__, str(path), str(seed), str(OPERATIONS_PER_RUN)]
    with (
        tempfile.TemporaryFile("w+") as errors,
        subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors, text=True) as child,
    ):
        lines: list[str] = []
        ready = threading.Event()

        def read_report() -> None:
            try:
                for line in child.stdout:
                    lines.append(line)
                    ready.set()
            finally:
                ready.set()  # also when the worker dies before its first line

        reader = threading.Thread(target=read_report)
        reader.start()
        if rng.random() < EARLY_KILL_SHARE:
            time.sleep(rng.uniform(0.0, 0.3))
        elif ready.wait(STARTUP_TIMEOUT_S):
            time.sleep(rng.uniform(0.0, 0.5))
        child.kill()
        child.wait()
        reader.join()
        if child.returncode not in (0, -signal.SIGKILL):
            errors.seek(0)
            raise AssertionError(f"worker failed ({child.returncode}):\n{errors.read()}")
    return Run(child.returncode == -signal.SIGKILL, *parse_report(lines))


def applied(model: Model, operation: Operation) -> Model:
    after = dict(model)
    for key, put in operation:
        if put is None:
            after.pop(key, None)
        else:
            value, expiry = put
            after[key] = (None if expiry == "past" else value, expiry)
    return after


def recovered_model(path: Path, model: Model, in_flight: Operation | None) -> Model:
    """Reopens the store and checks it holds exactly the acknowledged state,
    except that the operation in flight may have happened, wholly. Returns
    the model of what the store holds."""
    with vantorel.open(path) as store:
        return observed_model(store, model, in_flight)


def observed_model(store: vantorel.Store, model: Model, in_flight: Operation | None) -> Model:
    """As recovered_model, on an open store."""
    observed = {key: store.get(key_bytes(key), None) for key in range(KEYS)}
    recovered: Model = {
        key: (VALUE_INDEX.get(value, -1), expiry_kind(store, key))
        for key, value in observed.items()
        if value is not None
    }
    # Expired keys read as absent but are listed until removed.
    listed = store.list_keys()
    for name in listed:
        recovered.setdefault(int(name.removeprefix("key-")), (None, "past"))
    allowed = [model] if in_flight is None else [model, applied(model, in_flight)]
    assert recovered in allowed, f"store holds {recovered}, expected one of {allowed}"
    assert listed == [key_bytes(key).decode() for key in sorted(recovered)]
    return recovered


def expiry_kind(store: vantorel.Store, key: int) -> str:
    """The crash worker's name for the expiry of a readable key."""
    expire_time = store.expire_time(key_bytes(key))
    if expire_time is None:
        return "none"
    if expire_time == FUTURE:
        return "future"
    assert time.time() < expire_time <= time.time() + TTL, f"key {key} expires at {expire_time}"
    return "ttl"


def test_acknowledged_operations_survive_sigkill(tmp_path: Path) -> None:
    rng = random.Random(SEED)
    path = tmp_path / "store"
    model: Model = {}
    kills = runs = acknowledged = 0
    started = time.monotonic()
    while kills < KILLS:
        run = run_worker(path, rng.randrange(2**32), rng)
        runs += 1
        kills += run.killed
        acknowledged += len(run.acknowledged)
        for operation in run.acknowledged:
            model = applied(model, operation)
        context = f"seed {SEED}, run {runs}, in flight {run.in_flight}"
        try:
            model = recovered_model(path, model, run.in_flight)
        except AssertionError as error:
            raise AssertionError(f"{context}: {error}") from None
        assert store_invariants.violations(path) == [], context
    print(
        f"\ncrash safety: seed {SEED}, {kills} kills in {runs} runs, "
        f"{acknowledged} acknowledged operations, {len(model)} keys at the end, "
        f"{time.monotonic() - started:.1f} s"
    )
