"""Opening the store a command works on, and the errors it reports."""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Iterator
from contextlib import contextmanager

import vantorel
from vantorel import _location


class CommandError(Exception):
    """A failure reported as one stderr line with exit status 1."""


class Interrupted(KeyboardInterrupt):
    """Ctrl-C, reported with what the command had done (one stderr line,
    exit status 130)."""


def require_store(path: str) -> None:
    """Refuses a location that holds no store, so that nothing gets created there."""
    if _location.is_url(path):
        try:
            vantorel.open(path, read_only=True).close()
        except vantorel.NotFoundError:
            raise CommandError(f"no vantorel store at {_location.shown(path)}") from None
    elif not os.path.isfile(os.path.join(path, "CURRENT")):
        raise CommandError(f"no vantorel store at {path}")


def _in_use(path: str, error: vantorel.StoreInUseError) -> str:
    return f"store in use: {path} is open for writing in another process"


def _in_use_for_checkpoint(path: str, error: vantorel.StoreInUseError) -> str:
    # The engine names the lock's holder where the system shows it.
    holder = re.search(r"\(by (process \d+)\)", str(error))
    by = holder.group(1) if holder else "another process"
    return (
        f"store in use: {path} is open for writing by {by}; take the checkpoint "
        "in that process (Store.checkpoint), or here once it has closed the store"
    )


@contextmanager
def _opened(
    path: str,
    options: vantorel.Options | None = None,
    read_only: bool = False,
    in_use: Callable[[str, vantorel.StoreInUseError], str] = _in_use,
) -> Iterator[vantorel.Store]:
    try:
        store: vantorel.Store | vantorel.RemoteStore = vantorel.open(
            path, options, read_only=read_only
        )
    except vantorel.StoreInUseError as error:
        store = _served(path, error, in_use)
    with store:
        yield store


def _served(
    path: str,
    error: vantorel.StoreInUseError,
    in_use: Callable[[str, vantorel.StoreInUseError], str],
) -> vantorel.RemoteStore:
    """The store through the server that holds it, when one does."""
    try:
        return vantorel.connect(path)
    except vantorel.ServerConnectionError:
        raise CommandError(in_use(path, error)) from error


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


def open_for_checkpoint(path: str):
    """Opens the store for writing, without creating one: only the process
    that writes a store sees all of its files, so only it can copy the store
    whole. Beside a running writer, says where to take the checkpoint."""
    require_store(path)
    return _opened(path, in_use=_in_use_for_checkpoint)


def on_disk_bytes(path: str) -> int | None:
    """Bytes of every file under the store directory; None for a store in
    PostgreSQL, whose files the database server keeps."""
    if _location.is_url(path):
        return None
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
