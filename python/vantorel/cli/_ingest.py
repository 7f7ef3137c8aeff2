"""``vantorel ingest``: one key per file path, the file's bytes as value,
written in batches."""

from __future__ import annotations

import collections
import contextlib
import os
import signal
import threading
from collections.abc import Iterator

import vantorel

from .. import _tree
from .._progress import progress_bar, step_bar
from ._output import print_figures
from ._store_access import CommandError, Interrupted, open_for_writing


def _scan(args, skipped: collections.Counter) -> list[_tree.TreeFile]:
    """The files to ingest, counted on a terminal while the walk runs."""
    with contextlib.closing(step_bar("scan")) as bar:
        found = []
        for tree_file in _tree.walk_files(args.dirs, skipped, args.follow_symlinks):
            found.append(tree_file)
            bar.show(len(found))
    return found


def _object_id(store: vantorel.Store, key: bytes) -> bytes | None:
    try:
        return store.get_object_id(key)
    except vantorel.NotFoundError:
        return None


def _store_batch(store: vantorel.Store, batch, counts: collections.Counter) -> None:
    """Writes one batch, counting its files as new, unchanged (a key that
    kept its object: same content) or changed."""
    keys = [os.fsencode(tree_file.path) for tree_file, _ in batch]
    before = [_object_id(store, key) for key in keys]
    store.put_many(zip(keys, (data for _, data in batch)))
    for key, old in zip(keys, before):
        if old is None:
            counts["new"] += 1
        else:
            counts["unchanged" if _object_id(store, key) == old else "changed"] += 1


def ingest(args) -> int:
    missing = [root for root in args.dirs if not os.path.lexists(root)]
    if missing:
        raise CommandError(f"no such file or directory: {missing[0]}")
    skipped: collections.Counter = collections.Counter()
    counts: collections.Counter = collections.Counter()
    files = total = 0
    try:
        found = _scan(args, skipped)
        bar = progress_bar(sum(f.size for f in found))
        with contextlib.closing(bar), open_for_writing(args.path, create=True) as store:
            for batch in _tree.read_batches(found, skipped):
                batch_bytes = sum(len(data) for _, data in batch)
                with _ctrl_c_held_off():
                    _store_batch(store, batch, counts)
                    files += len(batch)
                    total += batch_bytes
                bar.update(batch_bytes)
            keys, values = store.count_keys(), store.count_unique_values()
    except KeyboardInterrupt:
        raise Interrupted(f"ingest interrupted: {files:,} files stored") from None
    figures = {
        "files": files,
        "bytes": total,
        "new": counts["new"],
        "unchanged": counts["unchanged"],
        "changed": counts["changed"],
        "keys": keys,
        "distinct_values": values,
        "skipped": dict(skipped),
    }
    text = (
        f"ingested {files:,} files ({total:,} bytes): {counts['new']:,} new, "
        f"{counts['unchanged']:,} unchanged, {counts['changed']:,} changed; "
        f"store holds {keys:,} keys, {values:,} distinct values"
    )
    if skipped:
        text += "\nskipped " + ", ".join(f"{n:,} {why}" for why, n in sorted(skipped.items()))
    print_figures(args, figures, text)
    return 0


@contextlib.contextmanager
def _ctrl_c_held_off() -> Iterator[None]:
    """Holds Ctrl-C off while a batch is written and counted, then raises it,
    so that the files counted are exactly the files stored."""
    if (
        threading.current_thread() is not threading.main_thread()  # signals reach only it
        or signal.getsignal(signal.SIGINT) is not signal.default_int_handler  # Ctrl-C not raised
    ):
        yield
        return
    pressed: list[int] = []
    previous = signal.signal(signal.SIGINT, lambda signum, _frame: pressed.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if pressed:
        raise KeyboardInterrupt
