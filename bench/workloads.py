"""The benchmark workloads as the Python contestants run them.

bench/floor/workloads.cc runs the same steps for the C++ floor and reports
the same figures under the same names. Keys to read or write are picked
before the clock starts, so the timed loops hold only the store calls.
"""

from __future__ import annotations

import itertools
import multiprocessing
import random
import statistics
import threading
from collections.abc import Callable, Sequence
from pathlib import Path
from time import perf_counter

import datasets
import measure

# Opens a store in a directory (a contestant module's open_store).
Opener = Callable[[Path], object]

# Keys per batched read in W1 and W4 (kGetManyKeys in the floor).
GET_MANY_KEYS = 100
# Puts per batch when W7 fills its store (kFillBatch in the floor).
FILL_BATCH = 1000


class LostValueError(AssertionError):
    """A store returned nothing for a key it was given."""


def _get_all(store, keys: Sequence[bytes]) -> None:
    get = store.get
    for key in keys:
        if get(key) is None:
            raise LostValueError(key)


def _get_batches(store, batches: Sequence[Sequence[bytes]]) -> None:
    get_batch = store.get_batch
    for keys in batches:
        values = get_batch(keys)
        if len(values) != len(keys) or None in values:
            raise LostValueError(keys)


def _chunks(items: Sequence, size: int) -> list:
    return [items[i : i + size] for i in range(0, len(items), size)]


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
    """Puts every record, gets get_order, gets it again in batches of
    GET_MANY_KEYS, deletes delete_order, then the disk footprint after close
    and after one more open and close, and the peak memory."""
    keys = datasets.read_records(data / "keys.rec")
    values = datasets.read_records(data / "values.rec")
    get_keys = [keys[i] for i in datasets.read_indices(data / "get_order.u32")]
    get_batches = _chunks(get_keys, GET_MANY_KEYS)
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

    start = perf_counter()
    _get_batches(store, get_batches)
    get_many_s = perf_counter() - start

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
        "get_many_ops_s": _rate(len(get_keys), get_many_s),
        "delete_ops_s": _rate(len(delete_keys), delete_s),
        "footprint_close_bytes": footprint_close,
        "footprint_reopen_bytes": measure.disk_footprint_bytes(store_dir),
        "peak_rss_bytes": peak_rss,
        "store_rss_bytes": max(peak_rss - data_rss, 0),
    }


def _timed_gets(
    open_store: Opener, store_dir: Path, keys, values, get_keys, expiring
) -> tuple[float, float]:
    """Seconds to get `get_keys` from a store holding every record, each
    key at an even position put with an expiry an hour away when
    `expiring`: right after the puts (while the store still compacts what
    they wrote), then once the store has settled."""
    store_dir.mkdir(parents=True, exist_ok=True)
    store = open_store(store_dir)
    for i, (key, value) in enumerate(zip(keys, values)):
        if expiring and i % 2 == 0:
            store.put_expiring(key, value, 3600)
        else:
            store.put(key, value)
    seconds = []
    for settled in (False, True):
        if settled and store.settle is not None:
            store.settle()
        start = perf_counter()
        _get_all(store, get_keys)
        seconds.append(perf_counter() - start)
    store.close()
    return seconds[0], seconds[1]


def run_expiring(open_store: Opener, data: Path, store_dir: Path) -> dict:
    """W11: W1's gets from a store without expiries and from one where half
    the keys expire (in an hour: every get still finds its value), each
    store filled the same way and read twice, before and after it settles;
    the two orders alternate between halves of the run so neither store
    always runs first."""
    keys = datasets.read_records(data / "keys.rec")
    values = datasets.read_records(data / "values.rec")
    get_keys = [keys[i] for i in datasets.read_indices(data / "get_order.u32")]
    fresh = {False: 0.0, True: 0.0}
    settled = {False: 0.0, True: 0.0}
    for round_, order in enumerate(((False, True), (True, False))):
        for expiring in order:
            seconds = _timed_gets(
                open_store, store_dir / f"{round_}-{int(expiring)}", keys, values, get_keys,
                expiring,
            )
            fresh[expiring] += seconds[0]
            settled[expiring] += seconds[1]
    gets = 2 * len(get_keys)
    return {
        "get_ops_s_plain": _rate(gets, fresh[False]),
        "get_ops_s_expiring": _rate(gets, fresh[True]),
        "get_ops_s_plain_settled": _rate(gets, settled[False]),
        "get_ops_s_expiring_settled": _rate(gets, settled[True]),
    }


def _put_in_batches(open_store: Opener, store_dir: Path, items: list, batch: int) -> float:
    """Seconds to put `items` through the store's own batch mode, one call
    per `batch` of them; the store is closed after the clock stops."""
    batches = _chunks(items, batch)
    store = open_store(store_dir)
    put_batch = store.put_batch
    start = perf_counter()
    for chunk in batches:
        put_batch(chunk)
    put_s = perf_counter() - start
    store.close()
    return put_s


def run_batched(open_store: Opener, data: Path, store_dir: Path, batch: int) -> dict:
    """Puts every record in batches of `batch` through the store's own
    batch mode, one call per batch."""
    keys = datasets.read_records(data / "keys.rec")
    values = datasets.read_records(data / "values.rec")
    put_s = _put_in_batches(open_store, store_dir, list(zip(keys, values)), batch)
    logical_bytes = sum(map(len, values))
    return {
        "puts": len(keys),
        "put_ops_s": _rate(len(keys), put_s),
        "put_mib_s": _rate(logical_bytes, put_s) / (1 << 20),
    }


# W9: versions of a tree. Each version after the first changes this share
# of the files (a few bytes overwritten, or a few appended) and adds
# NEW_FILES_PER_VERSION files, all drawn from one seed.
VERSIONS = 3
CHANGED_SHARE = 0.05
NEW_FILES_PER_VERSION = 20
VERSIONS_SEED = "vantorel-w9"


def _next_version(rng: random.Random, files: dict[bytes, bytes], number: int) -> dict[bytes, bytes]:
    """The tree after one round of edits: unchanged files keep the same
    bytes objects, so the versions cost little memory."""
    changed = dict(files)
    paths = sorted(files)
    for path in rng.sample(paths, max(1, int(len(paths) * CHANGED_SHARE))):
        data = bytearray(files[path])
        if data and rng.random() < 0.5:
            at = rng.randrange(len(data))
            data[at : at + 8] = rng.randbytes(min(8, len(data) - at))
        else:
            data += rng.randbytes(rng.randrange(1, 64))
        changed[path] = bytes(data)
    for i in range(NEW_FILES_PER_VERSION):
        changed[b"added/%d/%d" % (number, i)] = rng.randbytes(rng.randrange(100, 20_000))
    return changed


def tree_versions(data: Path) -> list[tuple[bytes, bytes]]:
    """The tree of `data` as VERSIONS versions, (key, value) under the
    prefixes v1/, v2/, ..., in order."""
    keys = datasets.read_records(data / "keys.rec")
    values = datasets.read_records(data / "values.rec")
    rng = random.Random(VERSIONS_SEED)
    files = dict(zip(keys, values))
    items: list[tuple[bytes, bytes]] = []
    for number in range(1, VERSIONS + 1):
        if number > 1:
            files = _next_version(rng, files, number)
        items += [(b"v%d/" % number + path, value) for path, value in files.items()]
    return items


def run_versions(open_store: Opener, data: Path, store_dir: Path, batch: int) -> dict:
    """W9: every version of the tree through the store's batch mode, one
    call per `batch` files; the bytes handed over per second and the disk
    footprint after close."""
    items = tree_versions(data)
    put_s = _put_in_batches(open_store, store_dir, items, batch)
    logical_bytes = sum(len(value) for _, value in items)
    return {
        "puts": len(items),
        "logical_bytes": logical_bytes,
        "put_mib_s": _rate(logical_bytes, put_s) / (1 << 20),
        "footprint_close_bytes": measure.disk_footprint_bytes(store_dir),
    }


def mixed_ops(
    data: Path, keys: list[bytes] | None = None, values: list[bytes] | None = None
) -> list[tuple[bytes, bytes | None]]:
    """mixed_ops as (key, value) pairs, value None for a get; `keys` and
    `values` are the data set's records, read here when not given."""
    keys = datasets.read_records(data / "keys.rec") if keys is None else keys
    values = datasets.read_records(data / "values.rec") if values is None else values
    return [
        (keys[op & ~datasets.PUT_FLAG], values[op & ~datasets.PUT_FLAG])
        if op & datasets.PUT_FLAG
        else (keys[op], None)
        for op in datasets.read_indices(data / "mixed_ops.u32")
    ]


def _preloaded(open_store: Opener, data: Path, store_dir: Path, preload: int):  # noqa: ANN202
    """A store holding the first `preload` records, the keys of get_order,
    and mixed_ops as (key, value) pairs, value None for a get."""
    keys = datasets.read_records(data / "keys.rec")
    values = datasets.read_records(data / "values.rec")
    get_keys = [keys[i] for i in datasets.read_indices(data / "get_order.u32")]
    ops = mixed_ops(data, keys, values)
    store = open_store(store_dir)
    for key, value in zip(keys[:preload], values[:preload]):
        store.put(key, value)
    return store, get_keys, ops


def run_threads(open_store: Opener, data: Path, store_dir: Path, preload: int) -> dict:
    """Stores the first `preload` records, then times get_order on one and
    on two threads, the same in batches of GET_MANY_KEYS on one and on two
    threads, and the two halves of mixed_ops (gets, and puts of the records
    past the preload) on one and on two threads."""
    store, get_keys, ops = _preloaded(open_store, data, store_dir, preload)
    half = len(ops) // 2
    batches = _chunks(get_keys, GET_MANY_KEYS)
    _get_all(store, get_keys)  # warms the caches for all timed rounds

    def rate(items: Sequence, threads: int, work) -> float:
        return _rate(len(get_keys), _time_on_threads(store, items, threads, work))

    figures = {
        "get_ops_s_1t": rate(get_keys, 1, _get_all),
        "get_ops_s_2t": rate(get_keys, 2, _get_all),
        "get_many_ops_s_1t": rate(batches, 1, _get_batches),
        "get_many_ops_s_2t": rate(batches, 2, _get_batches),
        "mixed_ops_s_1t": _rate(half, _time_on_threads(store, ops[:half], 1, _mixed)),
        "mixed_ops_s_2t": _rate(half, _time_on_threads(store, ops[half:], 2, _mixed)),
    }
    store.close()
    return figures


def _walk(store, expected: int) -> None:
    """Walks every (key, value) item of the store."""
    seen = 0
    for _item in store.items():
        seen += 1
    if seen != expected:
        raise LostValueError(f"walked {seen} items of {expected}")


def _list_then_get(store, expected: int) -> None:
    """Lists every key, then gets each."""
    keys = store.list_keys()
    if len(keys) != expected:
        raise LostValueError(f"listed {len(keys)} keys of {expected}")
    _get_all(store, keys)


def run_iterate(open_store: Opener, data: Path, store_dir: Path) -> dict:
    """W7: stores every record (untimed, in batches of FILL_BATCH), walks
    every item once untimed to warm the caches, then times a walk over every
    item and a listing of every key followed by a get of each."""
    keys = datasets.read_records(data / "keys.rec")
    values = datasets.read_records(data / "values.rec")
    batches = _chunks(list(zip(keys, values)), FILL_BATCH)
    store = open_store(store_dir)
    for chunk in batches:
        store.put_batch(chunk)
    _walk(store, len(keys))
    start = perf_counter()
    _walk(store, len(keys))
    walk_s = perf_counter() - start
    start = perf_counter()
    _list_then_get(store, len(keys))
    list_s = perf_counter() - start
    store.close()
    return {
        "items": len(keys),
        "iterate_items_s": _rate(len(keys), walk_s),
        "list_then_get_items_s": _rate(len(keys), list_s),
    }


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


# W8: how often each reader catches up with the writer, and how often the
# writer stamps the time into MARKER_KEY so that readers can tell how far
# behind they are (perf_counter is the system-wide monotonic clock).
REFRESH_INTERVAL_S = 0.1
MARKER_KEY = b"w8-writer-clock"
MARKER_EVERY_OPS = 100


def _reader(contestant: str, path: str, data: Path, ready, go, stop, results) -> None:
    """One W8 reader process: random gets of get_order on a read-only store,
    from `go` until `stop`, with a refresh every REFRESH_INTERVAL_S; puts
    (gets, seconds, staleness right after each refresh in seconds) on
    `results`."""
    import contestants  # in the child, which imports this module afresh

    keys = datasets.read_records(data / "keys.rec")
    get_keys = [keys[i] for i in datasets.read_indices(data / "get_order.u32")]
    chunks = _chunks(get_keys, 1000)
    store = contestants.load(contestant).open_reader(Path(path))
    ready.set()
    go.wait()
    gets, staleness = 0, []
    start = perf_counter()
    next_refresh = start + REFRESH_INTERVAL_S
    for chunk in itertools.cycle(chunks):
        if stop.is_set():
            break
        _get_all(store, chunk)
        gets += len(chunk)
        if perf_counter() >= next_refresh:
            store.refresh()
            staleness.append(perf_counter() - float(store.get(MARKER_KEY)))
            next_refresh += REFRESH_INTERVAL_S
    results.put((gets, perf_counter() - start, staleness))
    store.close()


def _write_stamped(store, ops: Sequence[tuple[bytes, bytes | None]]) -> float:
    """Seconds taken by the mixed ops, stamping the clock every
    MARKER_EVERY_OPS operations."""
    start = perf_counter()
    for offset in range(0, len(ops), MARKER_EVERY_OPS):
        store.put(MARKER_KEY, repr(perf_counter()).encode())
        _mixed(store, ops[offset : offset + MARKER_EVERY_OPS])
    return perf_counter() - start


def run_readers(
    contestant: str, open_store: Opener, data: Path, store_dir: Path, preload: int
) -> dict:
    """W8: stores the first `preload` records, times get_order alone; then
    the mixed_ops of W4 in three equal parts on one writer, with 0, 1 and 2
    reader processes (started with spawn) reading meanwhile."""
    store, get_keys, ops = _preloaded(open_store, data, store_dir, preload)
    store.put(MARKER_KEY, repr(perf_counter()).encode())
    _get_all(store, get_keys)  # warms the caches
    alone_s = _time_on_threads(store, get_keys, 1, _get_all)
    figures = {"get_ops_s_alone": _rate(len(get_keys), alone_s)}
    spawn = multiprocessing.get_context("spawn")
    part = len(ops) // 3
    for readers in range(3):
        ready = [spawn.Event() for _ in range(readers)]
        go, stop, results = spawn.Event(), spawn.Event(), spawn.Queue()
        processes = [
            spawn.Process(
                target=_reader,
                args=(contestant, str(store_dir), data, event, go, stop, results),
            )
            for event in ready
        ]
        for process in processes:
            process.start()
        for event in ready:
            event.wait()
        go.set()
        seconds = _write_stamped(store, ops[part * readers : part * (readers + 1)])
        figures[f"writer_ops_s_{readers}r"] = _rate(part, seconds)
        stop.set()
        outcomes = [results.get() for _ in processes]
        for process in processes:
            process.join()
            if process.exitcode != 0:
                raise RuntimeError(f"reader exited with {process.exitcode}")
        if readers:
            figures[f"reader_get_ops_s_{readers}r"] = statistics.mean(
                _rate(gets, secs) for gets, secs, _ in outcomes
            )
            lags = [lag for _, _, samples in outcomes for lag in samples]
            figures[f"staleness_ms_{readers}r"] = statistics.median(lags) * 1000 if lags else 0.0
            figures[f"staleness_ms_max_{readers}r"] = max(lags, default=0.0) * 1000
    store.close()
    return figures


def _rate(count: int, seconds: float) -> float:
    return count / seconds if seconds > 0 else 0.0


def _micros_each(count: int, seconds: float) -> float:
    return seconds * 1e6 / count if count else 0.0
