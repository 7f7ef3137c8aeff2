"""W13: W4's 80/20 get/put mix from 1, 2 and 4 processes on one store.

Each process opens the store itself, as copies of one program would: with
vantorel, ``vantorel.open(path, shared=True)``, all through the server the
first one starts; with diskcache, its own Cache on the one directory. The
processes (started with spawn) take equal shares of the mix, all released at
once; the rate is every operation over the time from the first start to the
last finish. The runner pins the whole run to two CPUs (taskset), so that
the server competes with its clients as it would on a busy machine.
"""

from __future__ import annotations

import multiprocessing
from pathlib import Path
from time import perf_counter
from types import ModuleType

import contestants
import workloads

PROCESS_COUNTS = (1, 2, 4)


def run_processes(contestant: str, module: ModuleType, data: Path, store_dir: Path, preload: int) -> dict:
    """Preloads the store, times the mix in this process on the embedded
    store where the contestant has one, then from each process count."""
    store, _, ops = workloads._preloaded(module.open_store, data, store_dir, preload)
    figures = {"mixed_ops_s_embedded": workloads._rate(
        len(ops), workloads._time_on_threads(store, ops, 1, workloads._mixed)
    )}
    store.close()
    # Keeps the shared server up between the rounds.
    holder = module.open_shared(store_dir)
    try:
        for count in PROCESS_COUNTS:
            figures[f"mixed_ops_s_{count}p"] = _round(contestant, store_dir, data, count, len(ops))
    finally:
        holder.close()
    return figures


def _round(contestant: str, store_dir: Path, data: Path, count: int, total: int) -> float:
    spawn = multiprocessing.get_context("spawn")
    start = spawn.Barrier(count)
    results = spawn.Queue()
    processes = [
        spawn.Process(
            target=_worker, args=(contestant, str(store_dir), data, count, share, start, results)
        )
        for share in range(count)
    ]
    for process in processes:
        process.start()
    spans = [results.get(timeout=600) for _ in processes]
    for process in processes:
        process.join()
    if any(isinstance(span, str) for span in spans):
        raise RuntimeError(next(span for span in spans if isinstance(span, str)))
    # perf_counter is the system's monotonic clock, one for every process.
    return workloads._rate(total, max(end for _, end in spans) - min(begin for begin, _ in spans))


def _worker(contestant, store_dir, data, count, share, start, results) -> None:  # noqa: ANN001
    try:
        module = contestants.load(contestant)
        ops = workloads.mixed_ops(data)
        mine = ops[len(ops) * share // count : len(ops) * (share + 1) // count]
        store = module.open_shared(Path(store_dir))
        start.wait()
        begin = perf_counter()
        workloads._mixed(store, mine)
        results.put((begin, perf_counter()))
        store.close()
    except Exception as error:  # reported to the runner's process
        results.put(f"{type(error).__name__}: {error}")
