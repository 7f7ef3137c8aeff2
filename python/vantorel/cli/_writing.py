"""Commands that change the store: put, rm, sweep, prune, evict, compact."""

from __future__ import annotations

import os
import sys

import vantorel

from ._output import print_figures
from ._steps import Steps
from ._store_access import Interrupted, key_not_found, on_disk_bytes, open_for_writing


def put(args) -> int:
    if args.file == "-":
        data = sys.stdin.buffer.read()
    else:
        with open(args.file, "rb") as file:
            data = file.read()
    with open_for_writing(args.path, create=True) as store:
        store.put(os.fsencode(args.key), data, ttl=args.ttl)
    return 0


def rm(args) -> int:
    """Removes each KEY, then with --prefix every key under it; a KEY that
    is not there fails the command once the others are removed."""
    if not args.keys and args.prefix is None:
        args.command_parser.error("give the KEYs to remove, or --prefix")
    missing: list[str] = []
    removed = 0
    try:
        with open_for_writing(args.path) as store:
            for key in args.keys:
                try:
                    store.delete(os.fsencode(key))
                    removed += 1
                except vantorel.NotFoundError:
                    missing.append(key)
            if args.prefix is not None:
                # The walk reads one snapshot: removals do not disturb it.
                for key in store.keys(prefix=os.fsencode(args.prefix)):
                    try:
                        store.delete(key)
                        removed += 1
                    except vantorel.NotFoundError:
                        pass  # removed meanwhile
    except KeyboardInterrupt:
        raise Interrupted(f"rm interrupted: {removed:,} keys removed") from None
    if missing:
        raise key_not_found(", ".join(missing))
    return 0


def _compact(store: vantorel.Store, path: str, figures: dict, steps: Steps) -> None:
    """Compacts the store, adding the bytes on disk before and after to what
    the command prints."""
    before = on_disk_bytes(path)
    steps.run("compact", store.compact)
    after = on_disk_bytes(path)
    if before is None or after is None:
        steps.done("compacted")
        return
    figures.update(disk_bytes_before=before, disk_bytes_after=after)
    steps.done(f"compacted: {before:,} -> {after:,} bytes on disk")


def sweep(args) -> int:
    steps = Steps("sweep")
    with open_for_writing(args.path) as store:
        # The sweep removes expired keys first and counts the objects only
        # they named; the keys it removed are the ones gone, as no other
        # process writes while this one has the store.
        keys_before = store.count_keys()
        removed = steps.run("sweep", store.sweep)
        expired = keys_before - store.count_keys()
        steps.done(f"removed {expired:,} expired keys")
        steps.done(f"removed {removed:,} objects")
        figures = {"expired_keys": expired, "removed": removed}
        if args.keys:
            removed_keys = steps.run("sweep keys", store.sweep_keys)
            figures["removed_keys"] = removed_keys
            steps.done(f"removed {removed_keys:,} keys")
        if args.compact:
            _compact(store, args.path, figures, steps)
    print_figures(args, figures, "\n".join(steps.lines))
    return 0


def prune(args) -> int:
    steps = Steps("prune")
    with open_for_writing(args.path) as store:
        removed = steps.run(
            "prune",
            lambda progress: store.prune(
                max_age_seconds=args.max_age, max_idle_seconds=args.max_idle, progress=progress
            ),
        )
    print_figures(args, {"removed": removed}, f"removed {removed:,} objects")
    return 0


def evict(args) -> int:
    options = vantorel.Options()
    if args.limit is not None:
        options.max_store_bytes = args.limit
        options.eviction_target_ratio = args.ratio
    steps = Steps("evict")
    with open_for_writing(args.path, options=options) as store:
        before = steps.run("recount", store.recount_bytes)
        if args.limit is not None:
            evicted = steps.run("evict", store.enforce_size_limit)
        else:
            evicted = steps.run(
                "evict", lambda progress: store.evict_lru(args.target, progress=progress)
            )
        after = store.total_bytes
        figures = {"evicted": evicted, "bytes_before": before, "bytes_after": after}
        steps.done(f"evicted {evicted:,} objects: {before:,} -> {after:,} bytes")
        if args.compact:
            _compact(store, args.path, figures, steps)
    print_figures(args, figures, "\n".join(steps.lines))
    return 0


def compact(args) -> int:
    figures: dict = {}
    steps = Steps("compact")
    with open_for_writing(args.path) as store:
        _compact(store, args.path, figures, steps)
    print_figures(args, figures, "\n".join(steps.lines))
    return 0
