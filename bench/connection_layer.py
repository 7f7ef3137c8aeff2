"""The client's connection layer: redis-py with hiredis, as vantorel.connect
sets it up, against hiredis called from C++, on W4's 80/20 get/put mix.

    python3 bench/connection_layer.py           # 50,000 ops, 5 repetitions
    python3 bench/connection_layer.py --quick   # 2,000 ops, 1 repetition

One `vantorel serve` on a Unix socket in a temporary directory serves every
run; it and this process are pinned to CPUs 0 and 1. The store holds W4's
100,000 keys of 100 bytes; every run replays the first N operations of W4's
mix, its puts given keys and values of their own so that each run writes
new keys and new values, as W4 does. The contestants, interleaved:

* RemoteStore: vantorel.connect(...)'s get and put.
* redis-py: plain redis.Redis(unix_socket_path=...).get and set (hiredis
  parser, RESP2), without RemoteStore's layers.
* hiredis.Reader, Python: a plain socket and hiredis-py's reply parser,
  the least Python a client can put around a call (no pool, no retries).
* hiredis via C++: a pybind11 module built here (bench/connection_layer/
  hiredis_probe.cc, g++ and Debian's libhiredis-dev), one call per
  operation with the GIL released around the round trip.
* hiredis, C++ loop: the same module replaying the whole mix in C++: no
  Python per operation, the server's ceiling for one client.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from types import SimpleNamespace

import hiredis
import redis

import datasets
import vantorel
from workloads import _mixed

BENCH = Path(__file__).resolve().parent
SOURCE = BENCH / "connection_layer" / "hiredis_probe.cc"
BUILD_DIR = BENCH.parent / "build" / "connection_layer"
CPUS = {0, 1}
START_TIMEOUT_S = 60.0
COMPILE_TIMEOUT_S = 300.0
PRELOAD_BATCH = 1000
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

Op = tuple[bytes, bytes | None]


def build_probe() -> object:
    """The hiredis probe module, compiled into build/ when missing or older
    than its source."""
    target = BUILD_DIR / ("hiredis_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists() or target.stat().st_mtime < SOURCE.stat().st_mtime:
        import pybind11

        BUILD_DIR.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["g++", "-O2", "-std=c++17", "-shared", "-fPIC", "-fvisibility=hidden",
             f"-I{pybind11.get_include()}", f"-I{sysconfig.get_paths()['include']}",
             str(SOURCE), "-o", str(target), "-lhiredis"],
            check=True, timeout=COMPILE_TIMEOUT_S,
        )
    spec = importlib.util.spec_from_file_location("hiredis_probe", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@contextmanager
def server(workdir: Path) -> Iterator[tuple[subprocess.Popen, str]]:
    """A pinned `vantorel serve` on a Unix socket in `workdir`, and that
    socket; its process group is killed at the end, whatever happened."""
    socket_path = str(workdir / "v.sock")
    process = subprocess.Popen(
        ["taskset", "-c", ",".join(map(str, sorted(CPUS))), sys.executable, "-m", "vantorel",
         "serve", str(workdir / "store"), "--unix", socket_path, "--threads", "2"],
        stdout=subprocess.DEVNULL, start_new_session=True,
    )
    try:
        wait_for_socket(socket_path, process)
        yield process, socket_path
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(START_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def wait_for_socket(path: str, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server exited with {process.returncode}")
        try:
            with redis.Redis(unix_socket_path=path, socket_timeout=1) as client:
                client.ping()
            return
        except redis.ConnectionError:
            time.sleep(0.1)
    raise RuntimeError("server did not start")


def w4_data(count: int) -> tuple[list[tuple[bytes, bytes]], list[Op]]:
    """W4's preloaded records and the first `count` operations of its mix."""
    datasets.ensure("threads", datasets.FULL, BENCH / "results" / "data")
    root = BENCH / "results" / "data" / "threads"
    keys = datasets.read_records(root / "keys.rec")
    values = datasets.read_records(root / "values.rec")
    preload = datasets.FULL.thread_preload
    ops: list[Op] = []
    for op in datasets.read_indices(root / "mixed_ops.u32")[:count]:
        if op & datasets.PUT_FLAG:
            record = op & ~datasets.PUT_FLAG
            ops.append((keys[record], values[record]))
        else:
            ops.append((keys[op], None))
    return list(zip(keys[:preload], values[:preload])), ops


def for_run(ops: list[Op], run: int) -> list[Op]:
    """`ops` with every put's key and value made this run's own (the value
    keeps its size), so that no run writes what an earlier one wrote."""
    tag = run.to_bytes(4, "little")
    return [
        (key, None) if value is None else (b"r%d:" % run + key, tag + value[len(tag) :])
        for key, value in ops
    ]


def server_cpu_s(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


class ReaderClient:
    """GET and SET over a plain Unix socket, replies parsed by hiredis-py."""

    def __init__(self, path: str) -> None:
        self._socket = socket.socket(socket.AF_UNIX)
        self._socket.settimeout(START_TIMEOUT_S)
        self._socket.connect(path)
        self._reader = hiredis.Reader()

    def _call(self, *words: bytes) -> object:
        self._socket.sendall(
            b"*%d\r\n" % len(words) + b"".join(b"$%d\r\n%s\r\n" % (len(w), w) for w in words)
        )
        while (reply := self._reader.gets()) is False:
            self._reader.feed(self._socket.recv(65536))
        if isinstance(reply, hiredis.ReplyError):
            raise reply
        return reply

    def get(self, key: bytes) -> object:
        return self._call(b"GET", key)

    def put(self, key: bytes, value: bytes) -> None:
        self._call(b"SET", key, value)


# Each contestant prepares a run of the given operations, untimed, and
# returns the timed part.
Contestant = Callable[[list[Op]], Callable[[], None]]


def contestants(socket_path: str, probe) -> dict[str, Contestant]:
    store = vantorel.connect(f"unix://{socket_path}")
    plain = redis.Redis(unix_socket_path=socket_path)
    plain.ping()
    reader = ReaderClient(socket_path)
    via_cpp = probe.Connection(socket_path, START_TIMEOUT_S)

    def raw_loop(ops: list[Op]) -> Callable[[], None]:
        batch = probe.Ops(ops)
        return lambda: via_cpp.run(batch)

    return {
        "RemoteStore (redis-py + hiredis)": lambda ops: lambda: _mixed(store, ops),
        "redis-py + hiredis, plain": lambda ops: lambda: _mixed(
            SimpleNamespace(get=plain.get, put=plain.set), ops
        ),
        "hiredis.Reader, Python": lambda ops: lambda: _mixed(reader, ops),
        "hiredis via C++, per call": lambda ops: lambda: _mixed(via_cpp, ops),
        "hiredis, C++ loop": raw_loop,
    }


def timed(work: Callable[[], None], server_pid: int) -> tuple[float, float, float]:
    """(wall, this process's CPU, the server's CPU) seconds of `work`."""
    server_start, cpu_start = server_cpu_s(server_pid), time.process_time()
    start = time.perf_counter()
    work()
    wall = time.perf_counter() - start
    return wall, time.process_time() - cpu_start, server_cpu_s(server_pid) - server_start


def preload(socket_path: str, records: list[tuple[bytes, bytes]], ops: list[Op]) -> None:
    """Stores the records, then reads every key the mix gets once (untimed),
    to warm the server's caches."""
    with vantorel.connect(f"unix://{socket_path}") as store:
        for start in range(0, len(records), PRELOAD_BATCH):
            store.put_many(records[start : start + PRELOAD_BATCH])
        _mixed(store, [op for op in ops if op[1] is None])


def measure(ops: list[Op], reps: int, socket_path: str, server_pid: int, probe) -> dict:
    """Per contestant, one (wall, client CPU, server CPU) per repetition; the
    order of the contestants rotates with the repetition."""
    runners = contestants(socket_path, probe)
    names = list(runners)
    results: dict[str, list[tuple[float, float, float]]] = {name: [] for name in names}
    run = 0
    for rep in range(reps):
        for name in names[rep % len(names) :] + names[: rep % len(names)]:
            run += 1
            work = runners[name](for_run(ops, run))
            results[name].append(timed(work, server_pid))
    return results


def render(results: dict, count: int) -> str:
    base = statistics.median(count / wall for wall, _, _ in results[next(iter(results))])
    columns = ("client", "ops/s (median)", "min–max", "µs/op", "× RemoteStore",
               "client CPU µs/op", "server CPU µs/op")
    lines = ["| " + " | ".join(columns) + " |", "|---" + "|---:" * (len(columns) - 1) + "|"]
    for name, runs in results.items():
        rates = [count / wall for wall, _, _ in runs]
        rate = statistics.median(rates)
        client = statistics.median(cpu for _, cpu, _ in runs) / count * 1e6
        served = statistics.median(cpu for _, _, cpu in runs) / count * 1e6
        lines.append(
            f"| {name} | {rate:,.0f} | {min(rates):,.0f}–{max(rates):,.0f} | {1e6 / rate:.1f} "
            f"| {rate / base:.2f} | {client:.1f} | {served:.1f} |"
        )
    return "\n".join(lines)


def load_average() -> str:
    return ", ".join(f"{x:.2f}" for x in os.getloadavg())


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ops", type=int, default=50_000, help="operations per run")
    parser.add_argument("--reps", type=int, default=5, help="repetitions of each contestant")
    parser.add_argument("--quick", action="store_true", help="2,000 operations, 1 repetition")
    args = parser.parse_args(argv)
    count, reps = (2_000, 1) if args.quick else (args.ops, args.reps)
    if not (shutil.which("taskset") and Path("/usr/include/hiredis/hiredis.h").exists()):
        print("connection_layer: needs taskset and libhiredis-dev", file=sys.stderr)
        return 1
    os.sched_setaffinity(0, CPUS)
    probe = build_probe()
    records, ops = w4_data(count)
    load_before = load_average()
    with tempfile.TemporaryDirectory(prefix="connection-layer-") as scratch:
        with server(Path(scratch)) as (process, socket_path):
            preload(socket_path, records, ops)
            results = measure(ops, reps, socket_path, process.pid, probe)
    print(
        f"{count:,} ops of W4's mix per run, {reps} repetitions, CPUs {sorted(CPUS)}, "
        f"load average {load_before} before, {load_average()} after\n"
    )
    print(render(results, count))
    return 0


if __name__ == "__main__":
    sys.exit(main())
