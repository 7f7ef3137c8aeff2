"""W12, one run: one server under redis-benchmark, its figures as JSON.

    python3 bench/server_bench.py --contestant vantorel|redis-server --store DIR
                                  [--requests N]

Starts the server (a fresh store, or redis-server's files, in DIR) on
loopback TCP, runs `redis-benchmark -t set,get,mset -d 100 -c 50` at each
pipeline depth of PIPELINES, stops the server and prints
{"figures": {"set_rps_p1": ..., ...}}. The runner starts one such process
per run, as it does bench/worker.py; exit status 3 with {"skipped": reason}
when redis-benchmark or redis-server is not installed.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import shutil
import subprocess
import sys
from contextlib import AbstractContextManager
from pathlib import Path

import servers

CONTESTANTS = ("vantorel", "redis-server")
PIPELINES = (1, 16)
# redis-benchmark's test names -> the figures' stems.
TESTS = {"SET": "set", "GET": "get", "MSET (10 keys)": "mset"}
BENCHMARK_TIMEOUT_S = 1200.0


def figure_name(test: str, pipeline: int) -> str:
    return f"{TESTS[test]}_rps_p{pipeline}"


def parse_csv(text: str) -> dict[str, float]:
    """Requests per second by test name from `redis-benchmark --csv`; a
    test missing from TESTS, or a line that is not a result, is an error."""
    rows = [row for row in csv.reader(io.StringIO(text)) if row]
    if not rows or rows[0][:2] != ["test", "rps"]:
        raise ValueError(f"not redis-benchmark --csv output: {text[:200]!r}")
    rates = {}
    for row in rows[1:]:
        if row[0] not in TESTS or len(row) < 2:
            raise ValueError(f"unexpected redis-benchmark line: {row!r}")
        rates[row[0]] = float(row[1])
    missing = set(TESTS) - set(rates)
    if missing:
        raise ValueError(f"redis-benchmark reported no {', '.join(sorted(missing))}")
    return rates


def benchmark(port: int, requests: int, pipeline: int) -> dict[str, float]:
    done = subprocess.run(
        [
            "redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "--csv",
            "-t", ",".join(TESTS.values()), "-n", str(requests), "-d", "100", "-c", "50",
            "-P", str(pipeline),
        ],
        capture_output=True,
        text=True,
        timeout=BENCHMARK_TIMEOUT_S,
        check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"redis-benchmark exited with {done.returncode}: {done.stderr[-500:]}")
    return parse_csv(done.stdout)


def start(contestant: str, store: Path) -> tuple[AbstractContextManager, int]:
    """The started server and its TCP port."""
    if contestant == "redis-server":
        store.mkdir(parents=True)
        port = servers.free_port()
        return servers.redis_server(store, port), port
    server, where = servers.vantorel_serve(store, "--listen", "127.0.0.1:0")
    return server, int(where["tcp"].rsplit(":", 1)[1])


def run(contestant: str, store: Path, requests: int) -> dict[str, float]:
    server, port = start(contestant, store)
    with server:
        figures = {}
        for pipeline in PIPELINES:
            for test, rate in benchmark(port, requests, pipeline).items():
                figures[figure_name(test, pipeline)] = rate
        if server.process.poll() is not None:
            raise server.failure("stopped during the benchmark")
    return figures


def missing_tools() -> list[str]:
    return [tool for tool in ("redis-benchmark", "redis-server") if shutil.which(tool) is None]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--contestant", required=True, choices=CONTESTANTS)
    parser.add_argument("--store", required=True, type=Path)
    parser.add_argument("--requests", type=int, default=200_000, help="redis-benchmark -n")
    args = parser.parse_args(argv)
    missing = missing_tools()
    if missing:
        print(json.dumps({"skipped": f"not installed: {', '.join(missing)}"}))
        return 3
    print(json.dumps({"figures": run(args.contestant, args.store, args.requests)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
