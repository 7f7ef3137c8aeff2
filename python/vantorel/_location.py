"""Where a store lives: a directory, or a PostgreSQL database named by a
URL (``postgresql://`` or ``postgres://``, ``store=NAME`` among its
parameters). A URL goes to the engine exactly as given: never made
absolute, resolved or created as a directory."""

from __future__ import annotations

import os

from . import _vantorel

# Where libpq takes a password from instead of the URL: the process list
# shows a command's arguments to every user of the machine.
PASSWORD_SOURCES = "PGPASSWORD or a password file (PGPASSFILE, ~/.pgpass)"


def is_url(location: object) -> bool:
    """True when ``location`` names a PostgreSQL database, not a path: a
    str the engine takes for a URL."""
    return isinstance(location, str) and _vantorel._is_postgres_location(location)


def location(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> str | bytes:
    """The location the engine takes: a URL untouched, a path-like as
    os.fspath gives it."""
    return path if is_url(path) else os.fspath(path)  # type: ignore[return-value]


def shown(location: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> str:
    """``location`` as messages show it: a URL without its password."""
    return _vantorel._redact_location(location)


def has_password(location: object) -> bool:
    """True when the URL ``location`` carries a password, in its user
    information or as a ``password`` parameter."""
    return isinstance(location, str) and is_url(location) and shown(location) != location
