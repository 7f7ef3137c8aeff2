"""Walks directory trees for ingestion, skipping what cannot be stored.

Shared by the `vantorel ingest` command and the ingest demo in examples/.

Symlinks below a root are followed, to files and to directories alike, so
that a tree ingests as a reader sees it, unless the caller says not to (then
each is skipped); a link back into a directory on its own path is a loop and
is skipped, as are broken links, special files (devices, FIFOs, sockets) and
entries that cannot be read. Each skip is counted by reason, never raised.
A root is read as spelled once normalized, so "./t/" and "t" give the same
paths.
"""

from __future__ import annotations

import collections
import concurrent.futures
import errno
import os
import stat
from collections.abc import Iterable, Iterator
from dataclasses import dataclass

UNREADABLE = "unreadable"
SYMLINK_LOOP = "symlink loop"
BROKEN_SYMLINK = "broken symlink"
SPECIAL_FILE = "special file"
SYMLINK = "symbolic link"

# A batch of files read for one write ends at whichever comes first.
BATCH_FILES = 256
BATCH_BYTES = 8_000_000


@dataclass(frozen=True)
class TreeFile:
    path: str  # as found under its root, links not resolved
    group: str  # the root's name and the first folder below it
    size: int  # from stat; the bytes read later may differ


def _skip_reason(error: OSError, path: str) -> str:
    if error.errno == errno.ELOOP:
        return SYMLINK_LOOP
    if error.errno == errno.ENOENT and os.path.islink(path):
        return BROKEN_SYMLINK
    return UNREADABLE


def _group_of(root: str, path: str) -> str:
    name = os.path.basename(os.path.normpath(root)) or root
    relative = os.path.relpath(path, root)
    first, _, rest = relative.partition(os.sep)
    return f"{name}/{first}" if rest else name


def walk_files(
    roots: Iterable[str], skipped: collections.Counter, follow_symlinks: bool = True
) -> Iterator[TreeFile]:
    """Yields the regular files under `roots` in a stable (sorted) order.
    Without `follow_symlinks`, links below a root are skipped (a root that
    is a link is still followed: it was named)."""
    for root in map(os.path.normpath, roots):
        # Each pending directory carries the identities of the directories on
        # its path, so only a link back up the path counts as a loop.
        pending: list[tuple[str, frozenset]] = [(root, frozenset())]
        while pending:
            path, ancestors = pending.pop()
            try:
                info = os.stat(path) if follow_symlinks or path == root else os.lstat(path)
            except OSError as error:
                skipped[_skip_reason(error, path)] += 1
                continue
            if stat.S_ISLNK(info.st_mode):
                skipped[SYMLINK] += 1
                continue
            if stat.S_ISREG(info.st_mode):
                yield TreeFile(path, _group_of(root, path), info.st_size)
                continue
            if not stat.S_ISDIR(info.st_mode):
                skipped[SPECIAL_FILE] += 1
                continue
            identity = (info.st_dev, info.st_ino)
            if identity in ancestors:
                skipped[SYMLINK_LOOP] += 1
                continue
            try:
                names = sorted(os.listdir(path))
            except OSError:
                skipped[UNREADABLE] += 1
                continue
            below = ancestors | {identity}
            # Reversed onto the stack so that names come out in sorted order.
            pending.extend((os.path.join(path, name), below) for name in reversed(names))


def read_file(path: str, skipped: collections.Counter) -> bytes | None:
    """The file's bytes, or None (counted) when it cannot be read."""
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        skipped[_skip_reason(error, path)] += 1
        return None


def read_batches(
    files: Iterable[TreeFile], skipped: collections.Counter
) -> Iterator[list[tuple[TreeFile, bytes]]]:
    """The readable files with their bytes, a few hundred files or a few MB
    at a time, for one batch write each. The next batch is read on a
    background thread while the caller writes the current one (reading a
    file and writing a batch both release the interpreter lock); `skipped`
    is complete once the batches are exhausted."""
    return _read_ahead(_batches(files, skipped))


_DONE = object()


def _read_ahead(items: Iterator):  # noqa: ANN202
    """Yields what `items` yields, producing each next item on a worker
    thread while the caller works on the current one."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as worker:
        pending = worker.submit(next, items, _DONE)
        while (item := pending.result()) is not _DONE:
            pending = worker.submit(next, items, _DONE)
            yield item


def _batches(
    files: Iterable[TreeFile], skipped: collections.Counter
) -> Iterator[list[tuple[TreeFile, bytes]]]:
    batch: list[tuple[TreeFile, bytes]] = []
    size = 0
    for tree_file in files:
        data = read_file(tree_file.path, skipped)
        if data is None:
            continue
        batch.append((tree_file, data))
        size += len(data)
        if len(batch) >= BATCH_FILES or size >= BATCH_BYTES:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch
