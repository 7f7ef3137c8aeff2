"""The benchmark workloads as the Python contestants run them.

bench/floor/workloads.cc runs the same steps for the C++ floor and reports
the same figures under the same names. Keys to read or write are picked
before the clock starts, so the timed loops hold only the store calls.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Sequence
from pathlib import Path
from time import perf_counter

import datasets
import measure

# Opens a store in a directory (a contestant module's open_store).
Opener = Callable[[Path], object]


class LostValueError(AssertionError):
    """A store returned nothing for a key it was given."""


def _get_all(store, keys: Sequence[bytes]) -> None:
    get = store.get
    for key in keys:
        if get(key) is None:
            raise LostValueError(key)


def _mixed(store, ops: Sequence[tuple[bytes, bytes | None]]) -> None:
    get, put = store.get, store.put
    for key, value in ops:
        if value is None:
            if get(key) is None:
                raise LostValueError(key)
        else:
            put(key, value)


def _time_on_threads(store, items: Sequence, threads: int, work) -> float:
    """Seconds taken by `work(handle, share)` over `items` split into
    contiguous shares, one per thread, all started together."""
    handles = [store] + [store.for_thread() for _ in range(threads - 1)]
    shares = [
        items[len(items) * t // threads : len(items) * (t + 1) // threads] for t in range(threads)
    ]
    start_line = threading.Barrier(threads + 1)
    errors: list[BaseException] = []

    def run(handle, share):
        start_line.wait()
        try:
            work(handle, share)
        except Exception as error:  # re-raised in the caller's thread
            errors.append(error)

    workers = [threading.Thread(target=run, args=pair) for pair in zip(handles, shares)]
    for worker in workers:
        worker.start()
    start_line.wait()
    start = perf_counter()
    for worker in workers:
        worker.join()
    elapsed = perf_counter() - start
    if errors:
        raise errors[0]
    return elapsed


def run_sequence(open_store: Opener, data: Path, store_dir: Path) -> dict:
    """Puts every record, gets get_order, deletes delete_order, then the disk
    footprint after close and after one more open and close, and the peak
    memory."""
    keys = datasets.read_records(data / "keys.rec")
    values = datasets.read_records(data / "values.rec")
    get_keys = [keys[i] for i in datasets.read_indices(data / "get_order.u32")]
    delete_keys = [keys[i] for i in datasets.read_indices(data / "delete_order.u32")]
    data_rss = measure.current_rss_bytes()
    measure.reset_peak_rss()
    store = open_store(store_dir)

    put = store.put
    start = perf_counter()
    for key, value in zip(keys, values):
        put(key, value)
    put_s = perf_counter() - start

    start = perf_counter()
    _get_all(store, get_keys)
    get_s = perf_counter() - start

    delete = store.delete
    start = perf_counter()
    for key in delete_keys:
        delete(key)
    delete_s = perf_counter() - start

    store.close()
    footprint_close = measure.disk_footprint_bytes(store_dir)
    open_store(store_dir).close()
    peak_rss = measure.peak_rss_bytes()
    logical_bytes = sum(map(len, values))
    return {
        "puts": len(keys),
        "logical_bytes": logical_bytes,
        "put_ops_s": _rate(len(keys), put_s),
        "put_mib_s": _rate(logical_bytes, put_s) / (1 << 20),
        "get_ops_s": _rate(len(get_keys), get_s),
        "delete_ops_s": _rate(len(delete_keys), delete_s),
        "footprint_close_bytes": footprint_close,
        "footprint_reopen_bytes": measure.disk_footprint_bytes(store_dir),
        "peak_rss_bytes": peak_rss,
        "store_rss_bytes": max(peak_rss - data_rss, 0),
    }


def run_batched(open_store: Opener, data: Path, store_dir: Path, batch: int) -> dict:
    """Puts every record in batches of `batch` through the store's own
    batch mode, one call per batch."""
    keys = datasets.read_records(data / "keys.rec")
    values = datasets.read_records(data / "values.rec")
    pairs = list(zip(keys, values))
    batches = [pairs[i : i + batch] for i in range(0, len(pairs), batch)]
    store = open_store(store_dir)
    put_batch = store.put_batch
    start = perf_counter()
    for chunk in batches:
        put_batch(chunk)
    put_s = perf_counter() - start
    store.close()
    logical_bytes = sum(map(len, values))
    return {
        "puts": len(keys),
        "put_ops_s": _rate(len(keys), put_s),
        "put_mib_s": _rate(logical_bytes, put_s) / (1 << 20),
    }


def run_threads(open_store: Opener, data: Path, store_dir: Path, preload: int) -> dict:
    """Stores the first `preload` records, then times get_order on one and
    on two threads, and the two halves of mixed_ops (gets, and puts of the
    records past the preload) on one and on two threads."""
    keys = datasets.read_records(data / "keys.rec")
    values = datasets.read_records(data / "values.rec")
    get_keys = [keys[i] for i in datasets.read_indices(data / "get_order.u32")]
    ops = [
        (keys[op & ~datasets.PUT_FLAG], values[op & ~datasets.PUT_FLAG])
        if op & datasets.PUT_FLAG
        else (keys[op], None)
        for op in datasets.read_indices(data / "mixed_ops.u32")
    ]
    half = len(ops) // 2
    store = open_store(store_dir)
    for key, value in zip(keys[:preload], values[:preload]):
        store.put(key, value)
    _get_all(store, get_keys)  # warms the caches for both timed rounds
    figures = {
        "get_ops_s_1t": _rate(len(get_keys), _time_on_threads(store, get_keys, 1, _get_all)),
        "get_ops_s_2t": _rate(len(get_keys), _time_on_threads(store, get_keys, 2, _get_all)),
        "mixed_ops_s_1t": _rate(half, _time_on_threads(store, ops[:half], 1, _mixed)),
        "mixed_ops_s_2t": _rate(half, _time_on_threads(store, ops[half:], 2, _mixed)),
    }
    store.close()
    return figures


def run_scaling(open_store: Opener, data: Path, store_dir: Path, size: int, probe: int) -> dict:
    """Fills a store to `size` keys; the last `probe` puts and the gets of
    gets_<size>.u32 are timed apart from the fill."""
    keys = datasets.read_records(data / "keys.rec", size)
    values = datasets.read_records(data / "values.rec", size)
    if len(keys) != size or probe > size:
        raise ValueError("data set smaller than the requested size")
    get_keys = [keys[i] for i in datasets.read_indices(data / f"gets_{size}.u32")]
    fill = size - probe
    store = open_store(store_dir)
    put = store.put
    start = perf_counter()
    for key, value in zip(keys[:fill], values[:fill]):
        put(key, value)
    fill_s = perf_counter() - start
    start = perf_counter()
    for key, value in zip(keys[fill:], values[fill:]):
        put(key, value)
    put_s = perf_counter() - start
    start = perf_counter()
    _get_all(store, get_keys)
    get_s = perf_counter() - start
    store.close()
    return {
        "fill_put_us": _micros_each(fill, fill_s),
        "put_us": _micros_each(probe, put_s),
        "get_us": _micros_each(len(get_keys), get_s),
    }


def _rate(count: int, seconds: float) -> float:
    return count / seconds if seconds > 0 else 0.0


def _micros_each(count: int, seconds: float) -> float:
    return seconds * 1e6 / count if count else 0.0
