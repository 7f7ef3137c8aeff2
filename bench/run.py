"""Benchmarks vantorel against the stores a Python user would otherwise pick
and against the C++ floor, on byte-identical data.

    python3 bench/run.py               # the full benchmark (about 15 minutes)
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
from dataclasses import asdict, dataclass
from pathlib import Path

import contestants
import datasets
import report

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
README = BENCH / "README.md"
RESULTS_BEGIN, RESULTS_END = "<!-- results:begin -->", "<!-- results:end -->"
ALL_CONTESTANTS = [report.FLOOR, *contestants.MODULES]
# A million keys per store is the one run too long to repeat.
LARGE_RUN_KEYS = 1_000_000


@dataclass(frozen=True)
class Workload:
    name: str  # "w1", "w5_10000", ...
    kind: str  # sequence | threads | scaling
    data_set: str
    args: tuple[str, ...] = ()
    repetitions: int = 0  # 0: the runner's --reps


def plan(scale: datasets.Scale, only: set[str] | None) -> list[Workload]:
    workloads = [
        Workload("w1", "sequence", "distinct"),
        Workload("w2", "sequence", "tree"),
        Workload("w3", "sequence", "half_dup"),
        Workload("w4", "threads", "threads", ("--preload", str(scale.thread_preload))),
    ] + [
        Workload(f"w5_{size}", "scaling", "scaling", ("--size", str(size), "--probe", str(scale.scaling_probe)),
                 1 if size >= LARGE_RUN_KEYS else 0)
        for size in scale.scaling_sizes
    ]  # fmt: skip
    return [w for w in workloads if only is None or w.name.split("_")[0] in only]


def build_floor(build_dir: Path) -> Path:
    """Configures (once) and builds the floor; returns the executable."""
    if not (build_dir / "CMakeCache.txt").exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(
            ["cmake", "-S", str(REPO), "-B", str(build_dir), *generator, "-DCMAKE_BUILD_TYPE=Release",
             "-DVANTOREL_BUILD_BENCH=ON", "-DVANTOREL_BUILD_TESTS=OFF"],
            check=True, stdout=subprocess.DEVNULL,
        )  # fmt: skip
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "vantorel_floor", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)  # fmt: skip
    return build_dir / "bench" / "vantorel_floor"


def command(contestant: str, workload: Workload, data: Path, store: Path, floor: Path) -> list[str]:
    common = ["--workload", workload.kind, "--data", str(data), "--store", str(store), *workload.args]
    if contestant == report.FLOOR:
        return [str(floor), *common]
    return [sys.executable, str(BENCH / "worker.py"), "--contestant", contestant, *common]


def run_one(contestant: str, workload: Workload, data: Path, floor: Path, timeout: float) -> dict:
    store = Path(tempfile.mkdtemp(prefix=f"vantorel-bench-{contestant}-"))
    started = time.monotonic()
    try:
        done = subprocess.run(command(contestant, workload, data, store / "db", floor), capture_output=True,
                              text=True, timeout=timeout)  # fmt: skip
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout:.0f} s"}
    finally:
        shutil.rmtree(store, ignore_errors=True)
    result = {"seconds": round(time.monotonic() - started, 3)}
    try:
        result.update(json.loads(done.stdout.strip().splitlines()[-1]))
    except (IndexError, json.JSONDecodeError):
        result["error"] = (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]
    return result


def run_all(workloads: list[Workload], names: list[str], reps: int, data_root: Path, floor: Path,
            timeout: float) -> list[dict]:  # fmt: skip
    schedule = [
        (rep, workload, names[rep % len(names):] + names[: rep % len(names)])
        for rep in range(reps)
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
            status = result.get("error") or result.get("skipped") or f"{result['seconds']:.1f} s"
            print(f"[{len(runs):3}/{total}] {workload.name:9} rep {rep + 1}  {contestant:10} {status}", flush=True)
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


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small data, one repetition: a smoke test")
    parser.add_argument("--reps", type=int, help="repetitions (default 3, 1 with --quick)")
    parser.add_argument("--contestants", help=f"comma-separated subset of {','.join(ALL_CONTESTANTS)}")
    parser.add_argument("--workloads", help="comma-separated subset of w1,w2,w3,w4,w5")
    parser.add_argument("--build-dir", type=Path, default=REPO / "build" / "bench")
    parser.add_argument("--floor", type=Path, help="a vantorel_floor already built (skips the build)")
    parser.add_argument("--data-dir", type=Path, default=BENCH / "results" / "data")
    parser.add_argument("--results-dir", type=Path, default=BENCH / "results")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds allowed to one run")
    parser.add_argument("--update-readme", action="store_true", help="write the tables into bench/README.md")
    args = parser.parse_args(argv)

    scale = datasets.QUICK if args.quick else datasets.FULL
    reps = args.reps or (1 if args.quick else 3)
    names = args.contestants.split(",") if args.contestants else ALL_CONTESTANTS
    unknown = set(names) - set(ALL_CONTESTANTS)
    if unknown:
        parser.error(f"unknown contestants: {', '.join(sorted(unknown))}")
    workloads = plan(scale, set(args.workloads.split(",")) if args.workloads else None)

    floor = args.floor
    if report.FLOOR in names and floor is None:
        print("building the C++ floor ...", flush=True)
        floor = build_floor(args.build_dir)
    data_root = args.data_dir / ("quick" if args.quick else "full")
    print("preparing data sets ...", flush=True)
    manifests = {w.data_set: datasets.ensure(w.data_set, scale, data_root) for w in workloads}

    started = time.monotonic()
    runs = run_all(workloads, names, reps, data_root, floor, args.timeout)
    table = report.medians(runs)
    text = report.render(table, [n for n in ALL_CONTESTANTS if n in names], scale.scaling_sizes)
    print("\n" + text)

    meta = {"machine": machine(), "scale": asdict(scale), "repetitions": reps,
            "seconds": round(time.monotonic() - started, 1),
            "data_sets": {name: manifest["sha256"] for name, manifest in manifests.items()},
            "settings": {n: contestants.load(n).SETTINGS for n in names if n != report.FLOOR and _installed(n)}}  # fmt: skip
    args.results_dir.mkdir(parents=True, exist_ok=True)
    out = args.results_dir / f"bench-{time.strftime('%Y%m%d-%H%M%S')}{'-quick' if args.quick else ''}.json"
    out.write_text(json.dumps({"meta": meta, "runs": runs, "medians": [
        {"workload": w, "contestant": c, "figures": f} for (w, c), f in table.items()]}, indent=1))  # fmt: skip
    print(f"\nraw figures: {out}  ({meta['seconds']:.0f} s)")
    if args.update_readme:
        load = ", ".join(f"{x:.2f}" for x in meta["machine"]["load_average"])
        header = (f"Run of {meta['machine']['date']}: {reps} repetitions, {meta['machine']['cpus']} CPUs, "
                  f"load average at the end {load}, Python {meta['machine']['python']}.")  # fmt: skip
        update_readme(text, header)
    return 1 if any("error" in run for run in runs) else 0


def _installed(name: str) -> bool:
    try:
        contestants.load(name)
    except ImportError:
        return False
    return True


if __name__ == "__main__":
    sys.exit(main())
