"""W13: W4's 80/20 get/put mix from 1, 2 and 4 processes on one store.

Each process opens the store itself, as copies of one program would:
vantorel with ``vantorel.open(path, shared=True)``, all reaching the one
`vantorel serve` of the store; diskcache with its own Cache on the one
directory. The mix is cut into four equal parts, so that every round puts
keys new to the store: the first on the embedded store in this process
(the reference for the server's cost), then one for each process count,
shared out equally among its processes, all released at once. A round's
rate is its operations over the time from the first process's start to
the last one's finish.
"""

from __future__ import annotations

import multiprocessing
from pathlib import Path
from time import perf_counter
from types import ModuleType

import datasets
import workloads

PROCESS_COUNTS = (1, 2, 4)
# Bounds on a round, so that a process that dies cannot hang the run.
START_TIMEOUT_S = 120.0
ROUND_TIMEOUT_S = 900.0


def _parts(count: int, parts: int) -> list[tuple[int, int]]:
    """`count` items cut into `parts` contiguous (begin, end) ranges."""
    return [(count * i // parts, count * (i + 1) // parts) for i in range(parts)]


def _outcomes(processes: list, results, round_timeout_s: float, workload: str) -> list:  # noqa: ANN001
    """Starts `processes` and takes one outcome of each from `results`,
    killing any still running after them; a str outcome is a process's
    failure, raised as a RuntimeError naming `workload`."""
    for process in processes:
        process.start()
    try:
        outcomes = [results.get(timeout=round_timeout_s) for _ in processes]
    finally:
        for process in processes:
            process.join(START_TIMEOUT_S)
            if process.is_alive():
                process.kill()
    failures = [outcome for outcome in outcomes if isinstance(outcome, str)]
    if failures:
        raise RuntimeError(f"a {workload} process failed: {failures[0]}")
    return outcomes


def run_processes(
    contestant: str, module: ModuleType, data: Path, store_dir: Path, preload: int
) -> dict:
    """Preloads the store (untimed, in batches), times the first part of
    the mix on the embedded store, then each later part from
    PROCESS_COUNTS processes through the contestant's shared opens."""
    keys = datasets.read_records(data / "keys.rec")
    values = datasets.read_records(data / "values.rec")
    ops = workloads.mixed_ops(data, keys, values)
    first, *rounds = _parts(len(ops), 1 + len(PROCESS_COUNTS))
    store = module.open_store(store_dir)
    preloaded = list(zip(keys[:preload], values[:preload]))
    for chunk in workloads._chunks(preloaded, workloads.FILL_BATCH):
        store.put_batch(chunk)
    embedded_s = workloads._time_on_threads(store, ops[first[0] : first[1]], 1, workloads._mixed)
    store.close()
    figures = {"mixed_ops_s_embedded": workloads._rate(first[1] - first[0], embedded_s)}
    with module.serve_shared(store_dir):
        for count, (begin, end) in zip(PROCESS_COUNTS, rounds):
            seconds = _round(contestant, store_dir, data, count, begin, end)
            figures[f"mixed_ops_s_{count}p"] = workloads._rate(end - begin, seconds)
    return figures


def _round(contestant: str, store_dir: Path, data: Path, count: int, begin: int, end: int) -> float:
    """Seconds for `count` processes (spawned) to run ops[begin:end], each
    its equal share."""
    spawn = multiprocessing.get_context("spawn")
    start, results = spawn.Barrier(count), spawn.Queue()
    processes = [
        spawn.Process(
            target=_worker,
            args=(contestant, str(store_dir), data, begin + b, begin + e, start, results),
        )
        for b, e in _parts(end - begin, count)
    ]
    spans = _outcomes(processes, results, ROUND_TIMEOUT_S, "W13")
    # perf_counter is the system's monotonic clock, one for every process.
    return max(e for _, e in spans) - min(b for b, _ in spans)


def _worker(contestant, store_dir, data, begin, end, start, results) -> None:  # noqa: ANN001
    """One process: opens the store shared, waits for the others, runs
    ops[begin:end]; puts (start, finish) or the error's text on `results`."""
    try:
        import contestants  # in the child, which imports this module afresh

        mine = workloads.mixed_ops(data)[begin:end]
        store = contestants.load(contestant).open_shared(Path(store_dir))
        start.wait(START_TIMEOUT_S)
        began = perf_counter()
        workloads._mixed(store, mine)
        results.put((began, perf_counter()))
        store.close()
    except Exception as error:  # reported by the runner's process
        start.abort()
        results.put(f"{type(error).__name__}: {error}")
