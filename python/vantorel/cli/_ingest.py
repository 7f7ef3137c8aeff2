"""``vantorel ingest``: one key per file path, the file's bytes as value,
written in batches."""

from __future__ import annotations

import collections
import contextlib
import os
import signal
import threading
from collections.abc import Iterator

from .. import _tree
from .._progress import progress_bar
from ._output import print_figures
from ._store_access import Interrupted, open_for_writing


def ingest(args) -> int:
    skipped: collections.Counter = collections.Counter()
    files = total = 0
    try:
        found = list(_tree.walk_files(args.dirs, skipped))
        bar = progress_bar(sum(f.size for f in found))
        with contextlib.closing(bar), open_for_writing(args.path, create=True) as store:
            for batch in _tree.read_batches(found, skipped):
                batch_bytes = sum(len(data) for _, data in batch)
                with _ctrl_c_held_off():
                    store.put_many((os.fsencode(f.path), data) for f, data in batch)
                    files += len(batch)
                    total += batch_bytes
                bar.update(batch_bytes)
            keys, values = store.count_keys(), store.count_unique_values()
    except KeyboardInterrupt:
        raise Interrupted(f"interrupted; {files:,} files stored") from None
    figures = {
        "files": files,
        "bytes": total,
        "keys": keys,
        "distinct_values": values,
        "skipped": dict(skipped),
    }
    text = (
        f"ingested {files:,} files ({total:,} bytes); store holds {keys:,} keys, "
        f"{values:,} distinct values"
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
