"""Runs one workload for one Python contestant and prints its figures as
JSON; the runner starts one such process per run, and the C++ floor
(bench/floor) answers the same command line.

    python3 bench/worker.py --contestant NAME
                            --workload sequence|batched|threads|iterate|scaling|readers|versions
                                       |asyncio|expiring|processes
                            --data DIR --store DIR [--batch N] [--preload N] [--size N]
                            [--probe N]

Exit status 3 with {"skipped": reason} when the contestant's store is not
installed.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import async_workload
import contestants
import process_workload
import workloads


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--contestant", required=True, choices=sorted(contestants.MODULES))
    parser.add_argument(
        "--workload",
        required=True,
        choices=(
            "sequence", "batched", "threads", "iterate", "scaling", "readers", "versions",
            "asyncio", "expiring", "processes",
        ),
    )
    parser.add_argument("--data", required=True, type=Path)
    parser.add_argument("--store", required=True, type=Path)
    parser.add_argument("--batch", type=int, default=0)
    parser.add_argument("--preload", type=int, default=0)
    parser.add_argument("--size", type=int, default=0)
    parser.add_argument("--probe", type=int, default=0)
    args = parser.parse_args(argv)
    try:
        module = contestants.load(args.contestant)
    except ImportError as error:
        print(json.dumps({"skipped": f"not installed: {error}"}))
        return 3

    if args.workload == "sequence":
        figures = workloads.run_sequence(module.open_store, args.data, args.store)
    elif args.workload == "batched":
        figures = workloads.run_batched(module.open_store, args.data, args.store, args.batch)
    elif args.workload == "readers":
        figures = workloads.run_readers(
            args.contestant, module.open_store, args.data, args.store, args.preload
        )
    elif args.workload == "threads":
        figures = workloads.run_threads(module.open_store, args.data, args.store, args.preload)
    elif args.workload == "asyncio":
        figures = async_workload.run_asyncio(module, args.data, args.store, args.preload)
    elif args.workload == "versions":
        figures = workloads.run_versions(module.open_store, args.data, args.store, args.batch)
    elif args.workload == "processes":
        figures = process_workload.run_processes(
            args.contestant, module, args.data, args.store, args.preload
        )
    elif args.workload == "expiring":
        figures = workloads.run_expiring(module.open_store, args.data, args.store)
    elif args.workload == "iterate":
        figures = workloads.run_iterate(module.open_store, args.data, args.store)
    else:
        figures = workloads.run_scaling(
            module.open_store, args.data, args.store, args.size, args.probe
        )
    print(json.dumps({"figures": figures}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
