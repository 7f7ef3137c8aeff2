"""``vantorel ingest``: one key per file path, the file's bytes as value,
written in batches."""

from __future__ import annotations

import collections
import os
from collections.abc import Iterable, Iterator

from .. import _tree
from .._progress import progress_bar
from ._store_access import open_for_writing

# A batch ends at whichever comes first.
BATCH_FILES = 256
BATCH_BYTES = 8_000_000


def write_pairs(store, pairs: list[tuple[bytes, bytes]]) -> None:
    """Writes one batch of (key, value) pairs: every write of an ingest goes
    through here."""
    for key, value in pairs:
        store.put(key, value)


def _batches(
    files: Iterable[_tree.TreeFile], skipped: collections.Counter
) -> Iterator[list[tuple[bytes, bytes]]]:
    batch: list[tuple[bytes, bytes]] = []
    size = 0
    for tree_file in files:
        data = _tree.read_file(tree_file.path, skipped)
        if data is None:
            continue
        batch.append((os.fsencode(tree_file.path), data))
        size += len(data)
        if len(batch) >= BATCH_FILES or size >= BATCH_BYTES:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch


def ingest(args) -> int:
    skipped: collections.Counter = collections.Counter()
    found = list(_tree.walk_files(args.dirs, skipped))
    files = total = 0
    bar = progress_bar(sum(f.size for f in found))
    try:
        with open_for_writing(args.path, create=True) as store:
            for batch in _batches(found, skipped):
                write_pairs(store, batch)
                batch_bytes = sum(len(value) for _, value in batch)
                files += len(batch)
                total += batch_bytes
                bar.update(batch_bytes)
            keys, values = store.count_keys(), store.count_unique_values()
    finally:
        bar.close()
    print(f"ingested {files:,} files ({total:,} bytes); store holds {keys:,} keys, "
          f"{values:,} distinct values")
    if skipped:
        print("skipped " + ", ".join(f"{n:,} {why}" for why, n in sorted(skipped.items())))
    return 0
