"""Commands that only read the store: stats, ls, get, verify, checkpoint
(which opens it for writing, as only its writer can copy it whole)."""

from __future__ import annotations

import itertools
import os
import sys

import vantorel

from ._output import print_json
from ._store_access import key_not_found, on_disk_bytes, open_for_checkpoint, open_for_reading


def stats(args) -> int:
    with open_for_reading(args.path) as store:
        report = dict(store.get_health())
        report["unique_values"] = store.count_unique_values()
        # The tracked total starts at 0 on open; recounting makes it mean
        # the whole store.
        report["tracked_bytes"] = store.recount_bytes()
    report["on_disk_bytes"] = on_disk_bytes(args.path)
    if args.json:
        print_json(report)
    else:
        for name, value in report.items():
            shown = f"{value:,.2f}" if isinstance(value, float) else f"{value:,}"
            print(f"{name:22}{shown}")
    return 0


def ls(args) -> int:
    with open_for_reading(args.path) as store:
        # keys() yields a key that is not UTF-8 as bytes, where list_keys()
        # would fail on it.
        walk = store.keys(prefix=os.fsencode(args.prefix))
        keys = [os.fsencode(key) for key in itertools.islice(walk, args.limit or None)]
    if args.json:
        # As file names are: bytes that are not UTF-8 become surrogates.
        print_json([os.fsdecode(key) for key in keys])
    else:
        sys.stdout.buffer.write(b"".join(key + b"\n" for key in keys))
        sys.stdout.buffer.flush()
    return 0


def get(args) -> int:
    with open_for_reading(args.path) as store:
        try:
            value = store.get(os.fsencode(args.key))
        except vantorel.NotFoundError:
            raise key_not_found(args.key) from None
    if args.output is None:
        sys.stdout.buffer.write(value)
        sys.stdout.buffer.flush()
    else:
        with open(args.output, "wb") as file:
            file.write(value)
    return 0


def verify(args) -> int:
    with open_for_reading(args.path) as store:
        report = store.verify(deep=args.deep)
    if args.json:
        print_json(report)
    else:
        print(
            f"checked {report['keys_checked']:,} keys, {report['objects_checked']:,} "
            f"objects, {report['bytes_checked']:,} bytes"
            + (" (deep)" if args.deep else "")
        )
        print(f"keys of removed objects: {report['dangling_keys']:,} (left by maintenance)")
        for kind, count in sorted(report["problem_counts"].items()):
            print(f"problem {kind}: {count:,}")
        for problem in report["problems"]:
            subject = f"key {problem['key']}" if "key" in problem else problem["object_id"]
            print(f"  {problem['kind']}  {subject}")
        print("ok" if not report["problems"] else "problems found")
    return 1 if report["problems"] else 0


def checkpoint(args) -> int:
    with open_for_checkpoint(args.path) as store:
        store.checkpoint(os.path.abspath(args.dest))
    print(f"checkpoint written to {args.dest}")
    return 0
