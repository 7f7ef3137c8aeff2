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
    except vantorel.StoreInUseError as error:
        raise CommandError(
            f"store in use: {path} is open for writing in another process"
        ) from error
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


def key_not_found(key: str) -> CommandError:
    return CommandError(f"key not found: {key}")
