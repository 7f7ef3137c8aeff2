"""Opening the store a command works on, and the errors it reports."""

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager

import vantorel


class CommandError(Exception):
    """A failure reported as one stderr line with exit status 1."""


def require_store(path: str) -> None:
    """Refuses a path that holds no store, so that nothing gets created there."""
    if not os.path.isfile(os.path.join(path, "CURRENT")):
        raise CommandError(f"no vantorel store at {path}")


@contextmanager
def _opened(
    path: str, options: vantorel.Options | None = None, read_only: bool = False
) -> Iterator[vantorel.Store]:
    try:
        store = vantorel.open(path, options, read_only=read_only)
    except vantorel.IOError as error:
        if "already open for writing" in str(error):
            raise CommandError(
                f"store in use: {path} is open for writing in another process"
            ) from error
        raise
    with store:
        yield store


def open_for_reading(path: str):
    """Opens an existing store read-only for commands that only read, so
    that they work beside a running writer."""
    require_store(path)
    return _opened(path, read_only=True)


def open_for_writing(path: str, create: bool = False, options: vantorel.Options | None = None):
    """Opens the store for commands that write; creates it only with ``create``."""
    if not create:
        require_store(path)
    return _opened(path, options)


def on_disk_bytes(path: str) -> int:
    """Bytes of every file under the store directory."""
    total = 0
    for folder, _, names in os.walk(path):
        for name in names:
            try:
                total += os.lstat(os.path.join(folder, name)).st_size
            except OSError:
                pass  # a file the database retired meanwhile
    return total


def key_not_found(key: str) -> CommandError:
    return CommandError(f"key not found: {key}")
