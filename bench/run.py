"""Benchmarks vantorel against the stores a Python user would otherwise pick
and against the C++ floor, on byte-identical data.

    python3 bench/run.py               # the full benchmark (about 20 minutes)
    python3 bench/run.py --quick       # a smoke test on small data
    python3 bench/run.py --update-readme

Every run is one process (one contestant, one workload, one repetition);
repetitions are interleaved, each in a rotated contestant order, so that a
slow period of the machine spreads over all contestants. Prints Markdown
tables of the medians with each store's speed relative to the floor, checks
the targets, and writes the raw figures to bench/results/.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict, dataclass, replace
from pathlib import Path

import contestants
import datasets
import kinds_report
import kinds_workload
import report
import servers

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
README = BENCH / "README.md"
RESULTS_BEGIN, RESULTS_END = "<!-- results:begin -->", "<!-- results:end -->"
# redis-server is a contestant of W12 only, the one workload that needs no
# store module: it measures servers under redis-benchmark.
REDIS = "redis-server"
ALL_CONTESTANTS = [report.FLOOR, report.LAYOUT, *contestants.MODULES, REDIS]
SERVER_WORKLOAD = "redis_benchmark"
# redis-benchmark -n: requests per test and pipeline depth.
SERVER_REQUESTS = 200_000
QUICK_SERVER_REQUESTS = 20_000
# A million keys per store is the one run too long to repeat, and too long
# for diskcache at all: its puts alone would take over four minutes.
LARGE_RUN_KEYS = 1_000_000
# The layout's ceiling only writes batches.
BATCHES_ONLY = frozenset({report.LAYOUT})
LARGE_RUN_LEFT_OUT = frozenset({"diskcache"}) | BATCHES_ONLY
# W10's stores: vantorel.aio, and diskcache through run_in_executor.
ASYNC_CONTESTANTS = frozenset({"vantorel", "diskcache"})
# W13's stores: those that many processes can open and write at once.
SHARED_CONTESTANTS = frozenset({"vantorel", "diskcache"})
# W11's stores: those with an expiry per key.
EXPIRING_CONTESTANTS = frozenset({"vantorel", "diskcache"})
# Batched puts: workload name, data set, puts per batch.
BATCHED = [
    ("w1b_100", "distinct", 100),
    ("w1b_1000", "distinct", 1000),
    ("w2b_1000", "tree", 1000),
    ("w3b_1000", "half_dup", 1000),
]



@dataclass(frozen=True)
class Workload:
    name: str  # "w1", "w5_10000", ...
    kind: str  # sequence | batched | threads | iterate | scaling | readers | asyncio | ...
    data_set: str  # "" for none
    args: tuple[str, ...] = ()
    repetitions: int = 0  # 0: the runner's --reps
    left_out: frozenset[str] = frozenset()
    extra_data: tuple[str, ...] = ()  # more data sets, each given as --extra-data DIR


def plan(scale: datasets.Scale, only: set[str] | None, server_requests: int) -> list[Workload]:
    workloads = [
        Workload("w1", "sequence", "distinct", left_out=BATCHES_ONLY),
        Workload("w2", "sequence", "tree", left_out=BATCHES_ONLY),
        Workload("w3", "sequence", "half_dup", left_out=BATCHES_ONLY),
        Workload(
            "w4",
            "threads",
            "threads",
            ("--preload", str(scale.thread_preload)),
            left_out=BATCHES_ONLY,
        ),
    ] + [
        Workload(name, "batched", data_set, ("--batch", str(size)))
        for name, data_set, size in BATCHED
    ] + [
        Workload(
            f"w5_{size}",
            "scaling",
            "scaling",
            ("--size", str(size), "--probe", str(scale.scaling_probe)),
            *((1, LARGE_RUN_LEFT_OUT) if size >= LARGE_RUN_KEYS else (0, BATCHES_ONLY)),
        )
        for size in scale.scaling_sizes
    ]
    # The largest W5 store again, filled through each store's batch mode.
    workloads.append(
        Workload(
            f"w5b_{report.BULK_BATCH}",
            "batched",
            "scaling",
            ("--batch", str(report.BULK_BATCH)),
            1,
            frozenset({"diskcache"}),
        )
    )
    # Versions of W2's tree, each store in its own batch mode; the floor
    # has no such workload.
    workloads.append(
        Workload(
            "w9",
            "versions",
            "tree",
            ("--batch", str(report.BULK_BATCH)),
            left_out=frozenset({report.FLOOR, report.LAYOUT}),
        )
    )
    # Walks over every item of W1's store.
    workloads.append(Workload("w7", "iterate", "distinct", left_out=BATCHES_ONLY))
    # Reader processes beside a writer: the other stores have no read-only
    # mode that follows a live writer.
    workloads.append(
        Workload(
            "w8",
            "readers",
            "threads",
            ("--preload", str(scale.thread_preload)),
            left_out=frozenset(ALL_CONTESTANTS) - {"vantorel"},
        )
    )
    # The W4 mix from coroutines on one event loop: the stores with an
    # asyncio surface.
    workloads.append(
        Workload(
            "w10",
            "asyncio",
            "threads",
            ("--preload", str(scale.thread_preload)),
            left_out=frozenset(ALL_CONTESTANTS) - ASYNC_CONTESTANTS,
        )
    )
    # W1's gets with half the keys expiring: the stores with per-key expiry.
    workloads.append(
        Workload(
            "w11",
            "expiring",
            "distinct",
            left_out=frozenset(ALL_CONTESTANTS) - EXPIRING_CONTESTANTS,
        )
    )
    # The store server against redis-server, under redis-benchmark.
    workloads.append(
        Workload(
            "w12",
            SERVER_WORKLOAD,
            "",
            ("--requests", str(server_requests)),
            left_out=frozenset(ALL_CONTESTANTS) - {"vantorel", REDIS},
        )
    )
    # W4's mix from 1, 2 and 4 processes on one store.
    workloads.append(
        Workload(
            "w13",
            "processes",
            "threads",
            ("--preload", str(scale.thread_preload)),
            left_out=frozenset(ALL_CONTESTANTS) - SHARED_CONTESTANTS,
        )
    )
    # W1's and W3's puts and reads from processes on each kind of store.
    workloads += [
        Workload(
            kinds_workload.workload_name(kind),
            "kinds",
            "distinct",
            ("--kind", kind),
            left_out=frozenset(ALL_CONTESTANTS) - {"vantorel"},
            extra_data=("half_dup",),
        )
        for kind in kinds_workload.KINDS
    ]
    for i, workload in enumerate(workloads):
        if workload.kind != SERVER_WORKLOAD:
            workloads[i] = replace(workload, left_out=workload.left_out | {REDIS})
    return [w for w in workloads if only is None or w.name.split("_")[0] in only]


def build_floor(build_dir: Path) -> Path:
    """Configures (once) and builds the floor; returns the executable."""
    if not (build_dir / "CMakeCache.txt").exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        options = [
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVANTOREL_BUILD_BENCH=ON",
            "-DVANTOREL_BUILD_TESTS=OFF",
        ]
        configure = ["cmake", "-S", str(REPO), "-B", str(build_dir), *generator, *options]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        ["cmake", "--build", str(build_dir), "--target", "vantorel_floor", "-j2"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return build_dir / "bench" / "vantorel_floor"


def command(contestant: str, workload: Workload, data: Path, store: Path, floor: Path) -> list[str]:
    if workload.kind == SERVER_WORKLOAD:
        bench = [str(BENCH / "server_bench.py"), "--contestant", contestant, "--store", str(store)]
        return [sys.executable, *bench, *workload.args]
    common = ["--workload", workload.kind, "--data", str(data), "--store", str(store)]
    common += workload.args
    for name in workload.extra_data:  # beside `data`, under the same root
        common += ["--extra-data", str(data.parent / name)]
    if contestant == report.FLOOR:
        return [str(floor), *common]
    if contestant == report.LAYOUT:
        return [str(floor), *common, "--layout-only", "1"]
    return [sys.executable, str(BENCH / "worker.py"), "--contestant", contestant, *common]


def run_one(contestant: str, workload: Workload, data: Path, floor: Path, timeout: float) -> dict:
    store = Path(tempfile.mkdtemp(prefix=f"vantorel-bench-{contestant}-"))
    started = time.monotonic()
    try:
        done = subprocess.run(
            command(contestant, workload, data, store / "db", floor),
            capture_output=True,
            text=True,
            timeout=timeout,
            check=False,  # a failed run is recorded, not raised
        )
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout:.0f} s"}
    finally:
        shutil.rmtree(store, ignore_errors=True)
    result = {"seconds": round(time.monotonic() - started, 3)}
    try:
        result.update(json.loads(done.stdout.strip().splitlines()[-1]))
    except (IndexError, json.JSONDecodeError):
        complaint = done.stderr.strip().splitlines() or [f"exit status {done.returncode}"]
        result["error"] = complaint[-1]
    return result


def run_all(
    workloads: list[Workload],
    names: list[str],
    reps: int,
    data_root: Path,
    floor: Path,
    timeout: float,
) -> list[dict]:
    schedule = [
        (rep, workload, [n for n in rotated if n not in workload.left_out])
        for rep in range(reps)
        for rotated in [names[rep % len(names) :] + names[: rep % len(names)]]
        for workload in workloads
        if rep < (workload.repetitions or reps)
    ]
    total = sum(len(order) for _, _, order in schedule)
    runs: list[dict] = []
    skipped: set[str] = set()
    for rep, workload, order in schedule:
        for contestant in order:
            if contestant in skipped:
                continue
            result = run_one(contestant, workload, data_root / workload.data_set, floor, timeout)
            runs.append({"workload": workload.name, "contestant": contestant, "rep": rep, **result})
            status = (
                result.get("error")
                or result.get("skipped")
                or result.get("unavailable")
                or f"{result['seconds']:.1f} s"
            )
            print(
                f"[{len(runs):3}/{total}] {workload.name:9} rep {rep + 1}  {contestant:10} {status}",
                flush=True,
            )
            if "skipped" in result:
                skipped.add(contestant)
    return runs


def machine() -> dict:
    return {
        "python": platform.python_version(),
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
        "load_average": os.getloadavg(),
        "date": time.strftime("%Y-%m-%d %H:%M:%S"),
    }


def update_readme(text: str, header: str) -> None:
    readme = README.read_text()
    begin, end = readme.index(RESULTS_BEGIN) + len(RESULTS_BEGIN), readme.index(RESULTS_END)
    README.write_text(f"{readme[:begin]}\n{header}\n\n{text}\n{readme[end:]}")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small data, one repetition")
    parser.add_argument("--reps", type=int, help="repetitions (default 3, 1 with --quick)")
    parser.add_argument("--contestants", help=f"subset of {','.join(ALL_CONTESTANTS)}")
    parser.add_argument(
        "--workloads",
        help="subset of w1,w1b,w2,w2b,w3,w3b,w4,w5,w5b,w7,w8,w9,w10,w11,w12,w13,w14",
    )
    parser.add_argument("--build-dir", type=Path, default=REPO / "build" / "bench")
    parser.add_argument("--floor", type=Path, help="a vantorel_floor already built")
    parser.add_argument("--data-dir", type=Path, default=BENCH / "results" / "data")
    parser.add_argument("--results-dir", type=Path, default=BENCH / "results")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds allowed to one run")
    parser.add_argument("--update-readme", action="store_true", help="rewrite bench/README.md")
    args = parser.parse_args(argv)
    args.contestants = args.contestants.split(",") if args.contestants else ALL_CONTESTANTS
    unknown = set(args.contestants) - set(ALL_CONTESTANTS)
    if unknown:
        parser.error(f"unknown contestants: {', '.join(sorted(unknown))}")
    args.workloads = set(args.workloads.split(",")) if args.workloads else None
    args.reps = args.reps or (1 if args.quick else 3)
    return args


def settings(names: list[str]) -> dict[str, str]:
    """Each installed contestant's settings, for the record."""
    found = {}
    for name in names:
        try:
            found[name] = contestants.load(name).SETTINGS
        except (ImportError, KeyError):  # the floor, a server, or a store not installed
            pass
    if REDIS in names:
        found[REDIS] = servers.REDIS_SETTINGS
    return found


def write_results(results_dir: Path, suffix: str, meta: dict, runs: list[dict], table) -> Path:
    results_dir.mkdir(parents=True, exist_ok=True)
    out = results_dir / f"bench-{time.strftime('%Y%m%d-%H%M%S')}{suffix}.json"
    medians = [{"workload": w, "contestant": c, "figures": f} for (w, c), f in table.items()]
    out.write_text(json.dumps({"meta": meta, "runs": runs, "medians": medians}, indent=1))
    return out


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    scale = datasets.QUICK if args.quick else datasets.FULL
    requests = QUICK_SERVER_REQUESTS if args.quick else SERVER_REQUESTS
    workloads = plan(scale, args.workloads, requests)
    floor = args.floor
    floor_runs = {report.FLOOR, report.LAYOUT} & set(args.contestants)
    if floor is None and any(floor_runs - w.left_out for w in workloads):
        print("building the C++ floor ...", flush=True)
        floor = build_floor(args.build_dir)
    data_root = args.data_dir / ("quick" if args.quick else "full")
    print("preparing data sets ...", flush=True)
    manifests = {
        name: datasets.ensure(name, scale, data_root)
        for w in workloads
        for name in (w.data_set, *w.extra_data)
        if name
    }

    started = time.monotonic()
    runs = run_all(workloads, args.contestants, args.reps, data_root, floor, args.timeout)
    table = report.medians(runs)
    shown = [name for name in ALL_CONTESTANTS if name in args.contestants]
    text = report.render(table, shown, scale.scaling_sizes)
    # The last repetition's reason for each workload that could not run.
    unavailable = {run["workload"]: run["unavailable"] for run in runs if "unavailable" in run}
    w14 = kinds_report.render(table, list(unavailable.values()))
    if w14:
        text += "\n\n" + w14
    print("\n" + text)

    host = machine()
    meta = {
        "machine": host,
        "scale": asdict(scale),
        "repetitions": args.reps,
        "seconds": round(time.monotonic() - started, 1),
        "data_sets": {name: manifest["sha256"] for name, manifest in manifests.items()},
        "settings": settings(args.contestants),
    }
    out = write_results(args.results_dir, "-quick" if args.quick else "", meta, runs, table)
    print(f"\nraw figures: {out}  ({meta['seconds']:.0f} s)")
    if args.update_readme:
        load = ", ".join(f"{x:.2f}" for x in host["load_average"])
        update_readme(
            text,
            f"Run of {host['date']}: {args.reps} repetitions, {host['cpus']} CPUs, load average "
            f"at the end {load}, Python {host['python']}.",
        )
    return 1 if any("error" in run for run in runs) else 0


if __name__ == "__main__":
    sys.exit(main())
