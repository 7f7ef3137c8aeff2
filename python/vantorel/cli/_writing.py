"""Commands that change the store: put, rm, sweep, prune, evict, compact."""

from __future__ import annotations

import os
import sys

import vantorel

from ._output import print_figures
from ._store_access import key_not_found, on_disk_bytes, open_for_writing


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
    with open_for_writing(args.path) as store:
        try:
            store.delete(os.fsencode(args.key))
        except vantorel.NotFoundError:
            raise key_not_found(args.key) from None
    return 0


def _compact(store: vantorel.Store, path: str, figures: dict, lines: list[str]) -> None:
    """Compacts the store, adding the bytes on disk before and after to what
    the command prints."""
    before = on_disk_bytes(path)
    store.compact()
    after = on_disk_bytes(path)
    figures.update(disk_bytes_before=before, disk_bytes_after=after)
    lines.append(f"compacted: {before:,} -> {after:,} bytes on disk")


def sweep(args) -> int:
    with open_for_writing(args.path) as store:
        # Expired keys first, so that the objects only they named go in
        # this sweep.
        expired = store.expire()
        removed = store.sweep()
        figures = {"expired_keys": expired, "removed": removed}
        lines = [f"removed {expired:,} expired keys", f"removed {removed:,} objects"]
        if args.keys:
            removed_keys = store.sweep_keys()
            figures["removed_keys"] = removed_keys
            lines.append(f"removed {removed_keys:,} keys")
        if args.compact:
            _compact(store, args.path, figures, lines)
    print_figures(args, figures, "\n".join(lines))
    return 0


def prune(args) -> int:
    with open_for_writing(args.path) as store:
        removed = store.prune(max_age_seconds=args.max_age, max_idle_seconds=args.max_idle)
    print_figures(args, {"removed": removed}, f"removed {removed:,} objects")
    return 0


def evict(args) -> int:
    options = vantorel.Options()
    if args.limit is not None:
        options.max_store_bytes = args.limit
        options.eviction_target_ratio = args.ratio
    with open_for_writing(args.path, options=options) as store:
        before = store.recount_bytes()
        if args.limit is not None:
            evicted = store.enforce_size_limit()
        else:
            evicted = store.evict_lru(args.target)
        after = store.total_bytes
        figures = {"evicted": evicted, "bytes_before": before, "bytes_after": after}
        lines = [f"evicted {evicted:,} objects: {before:,} -> {after:,} bytes"]
        if args.compact:
            _compact(store, args.path, figures, lines)
    print_figures(args, figures, "\n".join(lines))
    return 0


def compact(args) -> int:
    figures, lines = {}, []
    with open_for_writing(args.path) as store:
        _compact(store, args.path, figures, lines)
    print_figures(args, figures, "\n".join(lines))
    return 0
