"""W12: the store server against redis-server under redis-benchmark.

    python3 bench/server_bench.py            # -n 200000 per test
    python3 bench/server_bench.py --quick    # -n 20000
    python3 bench/run.py --workloads w12     # the same, from the runner

Both servers listen on loopback TCP, pinned to CPUs 0 and 1 with taskset;
redis-server keeps an append-only file (appendonly yes, appendfsync no),
the nearest to vantorel's unsynced write-ahead log. redis-benchmark runs
`-t set,get,mset -d 100 -c 50` at -P 1 and -P 16 against each, and the
table shows requests per second and vantorel's share of redis-server's.
"""

from __future__ import annotations

import argparse
import csv
import io
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TESTS = ("SET", "GET", "MSET (10 keys)")
PIPELINES = (1, 16)
# vantorel's requests per second over redis-server's, at least.
TARGETS = {("GET", 1): 0.7, ("GET", 16): 0.5, ("SET", 1): 0.3}
PINNED = ["taskset", "-c", "0,1"] if shutil.which("taskset") else []
START_TIMEOUT = 60.0


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port: int, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server exited with {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("server did not start")


def start_vantorel(workdir: Path, port: int) -> subprocess.Popen:
    return subprocess.Popen(
        [*PINNED, sys.executable, "-m", "vantorel", "serve", str(workdir / "vantorel"),
         "--unix", str(workdir / "v.sock"), "--listen", f"127.0.0.1:{port}", "--threads", "2"],
        stdout=subprocess.DEVNULL,
    )


def start_redis(workdir: Path, port: int) -> subprocess.Popen:
    return subprocess.Popen(
        [*PINNED, "redis-server", "--port", str(port), "--bind", "127.0.0.1",
         "--appendonly", "yes", "--appendfsync", "no", "--save", "", "--dir", str(workdir)],
        stdout=subprocess.DEVNULL,
    )


def benchmark(port: int, requests: int, pipeline: int) -> dict[str, float]:
    done = subprocess.run(
        ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "--csv", "-t", "set,get,mset",
         "-n", str(requests), "-d", "100", "-c", "50", "-P", str(pipeline)],
        capture_output=True, text=True, timeout=1800, check=True,
    )
    rows = csv.reader(io.StringIO(done.stdout))
    return {row[0]: float(row[1]) for row in rows if row and row[0] in TESTS}


def measure(start, requests: int) -> dict[tuple[str, int], float]:
    with tempfile.TemporaryDirectory(prefix="w12-") as scratch:
        port = free_port()
        process = start(Path(scratch), port)
        try:
            wait_for_port(port, process)
            figures = {}
            for pipeline in PIPELINES:
                for test, rps in benchmark(port, requests, pipeline).items():
                    figures[(test, pipeline)] = rps
            return figures
        finally:
            process.terminate()
            try:
                process.wait(60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def render(vantorel: dict, redis: dict) -> tuple[str, bool]:
    lines = [
        "| test | -P | vantorel serve (req/s) | redis-server (req/s) | ratio | target |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    met = True
    for pipeline in PIPELINES:
        for test in TESTS:
            ours, theirs = vantorel.get((test, pipeline), 0), redis.get((test, pipeline), 0)
            ratio = ours / theirs if theirs else 0.0
            target = TARGETS.get((test, pipeline))
            if target is not None and ratio < target:
                met = False
            shown = f">= {target}" if target is not None else ""
            lines.append(
                f"| {test} | {pipeline} | {ours:,.0f} | {theirs:,.0f} | {ratio:.2f} | {shown} |"
            )
    return "\n".join(lines), met


def run(quick: bool) -> tuple[str, bool]:
    """W12's table and whether every target was met."""
    requests = 20_000 if quick else 200_000
    vantorel = measure(start_vantorel, requests)
    redis = measure(start_redis, requests)
    return render(vantorel, redis)


def available() -> bool:
    return all(shutil.which(tool) for tool in ("redis-server", "redis-benchmark"))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="-n 20000 instead of 200000")
    args = parser.parse_args(argv)
    if not available():
        print("server_bench: needs redis-server and redis-benchmark (redis-tools)", file=sys.stderr)
        return 1
    table, met = run(args.quick)
    print(f"W12 (load average {', '.join(f'{x:.2f}' for x in os.getloadavg())})\n\n{table}")
    if not met:
        print("\nW12: a target was missed", file=sys.stderr)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
