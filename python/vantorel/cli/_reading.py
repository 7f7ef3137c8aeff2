"""Commands that only read the store: stats, ls, get, verify, checkpoint
(which opens it for writing, as only its writer can copy it whole)."""

from __future__ import annotations

import itertools
import math
import os
import sys
from collections.abc import Iterator
from datetime import datetime, timedelta, timezone

import vantorel

from ._output import print_json
from ._steps import Steps
from ._store_access import key_not_found, on_disk_bytes, open_for_checkpoint, open_for_reading


def _print_report(args, report: dict) -> None:
    if args.json:
        print_json(report)
    else:
        for name, value in report.items():
            shown = f"{value:,.2f}" if isinstance(value, float) else f"{value:,}"
            print(f"{name:22}{shown}")


def stats(args) -> int:
    with open_for_reading(args.path) as store:
        report = dict(store.get_health())
        report["unique_values"] = store.count_unique_values()
        # The tracked total starts at 0 on open; recounting makes it mean
        # the whole store.
        report["tracked_bytes"] = Steps("stats").run("recount", store.recount_bytes)
    disk_bytes = on_disk_bytes(args.path)
    if disk_bytes is not None:
        report["on_disk_bytes"] = disk_bytes
    _print_report(args, report)
    return 0


def health(args) -> int:
    with open_for_reading(args.path) as store:
        _print_report(args, store.get_health())
    return 0


# The calendar repeats every 400 years, which are this many days.
_DAYS_PER_400_YEARS = 146_097
_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def utc_text(seconds: float) -> str:
    """A time in seconds since the epoch as UTC, to the second, also past
    the year 9999 where datetime ends (an expiry may lie that far)."""
    days, second_of_day = divmod(math.floor(seconds), 86_400)
    cycles, days = divmod(days, _DAYS_PER_400_YEARS)
    moment = _EPOCH + timedelta(days=days, seconds=second_of_day)
    return f"{moment.year + 400 * cycles:04}-" + moment.strftime("%m-%dT%H:%M:%SZ")


def _long_entries(store: vantorel.Store, prefix: bytes) -> Iterator[tuple[bytes, int, str | None]]:
    """(key, value size, expiry in UTC or None) of each readable key under
    ``prefix``."""
    for key, value in store.items(prefix=prefix):
        try:
            expire_time = store.expire_time(key)
        except vantorel.NotFoundError:
            continue  # expired since the walk read it
        expiry = None if expire_time is None else utc_text(expire_time)
        yield os.fsencode(key), len(value), expiry


def _print_long(args, entries: list[tuple[bytes, int, str | None]]) -> None:
    if args.json:
        print_json(
            [
                {"key": os.fsdecode(key), "size": size, "expires": expiry}
                for key, size, expiry in entries
            ]
        )
        return
    # The key goes last, as a file name does in ls -l: it may hold blanks.
    lines = (
        f"{size:>12}  {expiry or '-':20}  ".encode() + key + b"\n" for key, size, expiry in entries
    )
    sys.stdout.buffer.write(b"".join(lines))
    sys.stdout.buffer.flush()


def ls(args) -> int:
    prefix = os.fsencode(args.prefix)
    with open_for_reading(args.path) as store:
        if args.long:
            entries = list(itertools.islice(_long_entries(store, prefix), args.limit or None))
        else:
            # keys() yields a key that is not UTF-8 as bytes, where
            # list_keys() would fail on it.
            walk = store.keys(prefix=prefix)
            keys = [os.fsencode(key) for key in itertools.islice(walk, args.limit or None)]
    if args.long:
        _print_long(args, entries)
    elif args.json:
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
        report = Steps("verify").run(
            "verify", lambda progress: store.verify(deep=args.deep, progress=progress)
        )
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
