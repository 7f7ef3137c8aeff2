"""``vantorel ingest``: one key per file path, the file's bytes as value,
written in batches."""

from __future__ import annotations

import collections
import os

from .. import _tree
from .._progress import progress_bar
from ._store_access import open_for_writing


def ingest(args) -> int:
    skipped: collections.Counter = collections.Counter()
    found = list(_tree.walk_files(args.dirs, skipped))
    files = total = 0
    bar = progress_bar(sum(f.size for f in found))
    try:
        with open_for_writing(args.path, create=True) as store:
            for batch in _tree.read_batches(found, skipped):
                store.put_many((os.fsencode(f.path), data) for f, data in batch)
                batch_bytes = sum(len(data) for _, data in batch)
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
