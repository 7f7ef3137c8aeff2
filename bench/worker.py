"""Runs one workload for one Python contestant and prints its figures as
JSON; the runner starts one such process per run, and the C++ floor
(bench/floor) answers the same command line.

    python3 bench/worker.py --contestant NAME
                            --workload sequence|batched|threads|iterate|scaling|readers|versions
                                       |asyncio|expiring|processes|kinds
                            --data DIR --store DIR [--batch N] [--preload N] [--size N]
                            [--probe N] [--kind embedded|server|postgresql --extra-data DIR]

Exit status 3 with {"skipped": reason} when the contestant's store is not
installed. A kind of store that cannot run here (W14's PostgreSQL backend
before it is built) gives no figures and {"unavailable": reason}.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import async_workload
import contestants
import kinds_workload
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
            "asyncio", "expiring", "processes", "kinds",
        ),
    )
    parser.add_argument("--data", required=True, type=Path)
    parser.add_argument("--store", required=True, type=Path)
    parser.add_argument("--batch", type=int, default=0)
    parser.add_argument("--preload", type=int, default=0)
    parser.add_argument("--size", type=int, default=0)
    parser.add_argument("--probe", type=int, default=0)
    parser.add_argument("--kind", choices=sorted(kinds_workload.KINDS), help="W14's kind of store")
    parser.add_argument(
        "--extra-data", type=Path, action="append", default=[], help="W14: W3's data set"
    )
    args = parser.parse_args(argv)
    if args.workload == "kinds" and (args.kind is None or len(args.extra_data) != 1):
        parser.error("--workload kinds takes --kind and one --extra-data (W3's data set)")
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
    elif args.workload == "kinds":
        try:
            figures = kinds_workload.run_kind(
                args.kind, args.data, args.extra_data[0], args.store
            )
        except kinds_workload.Unavailable as why:
            print(json.dumps({"figures": {}, "unavailable": str(why)}))
            return 0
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
