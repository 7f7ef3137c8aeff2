"""W10: W4's 80/20 get/put mix from many coroutines on one event loop.

The mix runs three times on one store, a third of mixed_ops each: on one
synchronous thread, on two threads, and from COROUTINES coroutines on one
event loop through the contestant's asyncio surface (``open_async``). A
ticker coroutine meanwhile measures how late the loop wakes it: the longest
time the loop was kept from running, by a store call or anything else.
Python contestants only: the C++ floor has no event loop.
"""

from __future__ import annotations

import asyncio
from collections.abc import Sequence
from pathlib import Path
from time import perf_counter
from types import ModuleType

import workloads

COROUTINES = 64
# The ticker's sleep; each wake-up later than this was time the loop was
# blocked.
TICK_S = 0.001


async def _mixed_async(store, ops: Sequence[tuple[bytes, bytes | None]]) -> None:
    get, put = store.get, store.put
    for key, value in ops:
        if value is None:
            if await get(key) is None:
                raise workloads.LostValueError(key)
        else:
            await put(key, value)


async def _ticker(stop: asyncio.Event) -> float:
    """The longest lateness of a TICK_S sleep until `stop`, in seconds."""
    worst = 0.0
    while not stop.is_set():
        start = perf_counter()
        await asyncio.sleep(TICK_S)
        worst = max(worst, perf_counter() - start - TICK_S)
    return worst


async def _time_coroutines(store, ops: Sequence) -> tuple[float, float]:
    """Seconds taken by `ops` split among COROUTINES coroutines, and the
    longest time the loop was blocked meanwhile."""
    shares = [
        ops[len(ops) * c // COROUTINES : len(ops) * (c + 1) // COROUTINES]
        for c in range(COROUTINES)
    ]
    stop = asyncio.Event()
    ticker = asyncio.create_task(_ticker(stop))
    await asyncio.sleep(0)  # the ticker is running
    start = perf_counter()
    await asyncio.gather(*(_mixed_async(store, share) for share in shares))
    elapsed = perf_counter() - start
    stop.set()
    return elapsed, await ticker


async def _run_async(
    module: ModuleType, store_dir: Path, get_keys: Sequence[bytes], ops: Sequence
) -> tuple[float, float]:
    store = await module.open_async(store_dir)
    try:
        # Warms the reopened store's caches as the threads had them.
        await _time_coroutines(store, [(key, None) for key in get_keys])
        return await _time_coroutines(store, ops)
    finally:
        await store.close()


def run_asyncio(module: ModuleType, data: Path, store_dir: Path, preload: int) -> dict:
    """Stores the first `preload` records, then times the three thirds of
    mixed_ops: one thread, two threads, COROUTINES coroutines."""
    store, get_keys, ops = workloads._preloaded(module.open_store, data, store_dir, preload)
    third = len(ops) // 3
    workloads._get_all(store, get_keys)  # warms the caches
    one = workloads._time_on_threads(store, ops[:third], 1, workloads._mixed)
    two = workloads._time_on_threads(store, ops[third : 2 * third], 2, workloads._mixed)
    store.close()
    async_s, blocked_s = asyncio.run(
        _run_async(module, store_dir, get_keys, ops[2 * third : 3 * third])
    )
    return {
        "mixed_ops_s_1t": workloads._rate(third, one),
        "mixed_ops_s_2t": workloads._rate(third, two),
        "mixed_ops_s_async": workloads._rate(third, async_s),
        "loop_blocked_ms_max": blocked_s * 1000,
    }
