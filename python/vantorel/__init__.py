"""Vantorel: content-deduplicated key-value store.

The names come from the compiled module ``vantorel._vantorel``; this package
adds :func:`open`, ``Store.memoize``, the rest of the mutable-mapping protocol
(``vantorel._mapping``) and the asyncio front ``vantorel.aio`` (imported on
first use).
"""

from __future__ import annotations

import importlib
import os
from types import ModuleType

try:
    from ._vantorel import (
        SEMANTIC_AVAILABLE,
        SERVER_AVAILABLE,
        BusyError,
        CorruptionError,
        DedupMode,
        HealthStats,
        InvalidArgumentError,
        IOError,
        NormalizationMode,
        NotFoundError,
        Options,
        ReadOnlyError,
        Store,
        StoreInUseError,
        TimedOutError,
        VantorelError,
        WriteBatch,
        copy,
        __version__,  # noqa: F401 - re-exported, but not a name for `import *`
    )
except ModuleNotFoundError as error:
    if error.name != f"{__name__}._vantorel":
        raise
    raise ImportError(
        "The compiled module vantorel._vantorel is missing. Build and install "
        "it with `pip install .` from the root of the vantorel repository."
    ) from error

__all__ = [
    "VantorelError",
    "NotFoundError",
    "InvalidArgumentError",
    "IOError",
    "CorruptionError",
    "BusyError",
    "TimedOutError",
    "ReadOnlyError",
    "StoreInUseError",
    "DedupMode",
    "NormalizationMode",
    "Options",
    "HealthStats",
    "Store",
    "WriteBatch",
    "SEMANTIC_AVAILABLE",
    "SERVER_AVAILABLE",
    "open",
    "copy",
    "connect",
    "RemoteStore",
    "ServerConnectionError",
]

from . import _mapping, _memoize  # noqa: E402 - after the compiled module's check

# Written in Python over the compiled methods; the decorator's home is the
# store it caches into.
Store.memoize = _memoize.memoize  # type: ignore[attr-defined]
# clear, popitem, ==, update: what a MutableMapping has beyond item access.
_mapping.install(Store)

from ._connect import connect  # noqa: E402
from ._remote import RemoteStore  # noqa: E402
from ._remote_errors import ServerConnectionError  # noqa: E402
from . import _location, _shared  # noqa: E402


def __getattr__(name: str) -> ModuleType:
    # vantorel.aio loads asyncio, which programs without it need not pay for.
    if name == "aio":
        return importlib.import_module(f"{__name__}.aio")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def open(  # noqa: A001 - the package's entry point, as in vantorel.open(path)
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    options: Options | None = None,
    *,
    read_only: bool = False,
    shared: bool = False,
    idle_exit: float | None = None,
    **settings: object,
) -> Store | RemoteStore:
    """Open or create the store at ``path``: a directory, or a PostgreSQL
    database's URL naming the store, ``postgresql://user@host:port/db?store=NAME``
    (also ``postgres://``, and ``postgresql:///db?host=/socket/dir&store=NAME``
    over a Unix socket). A URL is passed on as given; ``path`` and ``repr``
    show it without its password. Any number of processes, on any number of
    machines, may open one PostgreSQL store for writing at once.

    ``options`` defaults to ``Options()``. Any ``Options`` field may also be
    given by keyword, applied over ``options`` (which is left unchanged)::

        vantorel.open(path, default_ttl_seconds=60, enable_gc=False)

    With ``read_only=True`` an existing store is opened for reading beside
    the process that writes it; ``refresh()`` brings it up to date.

    With ``shared=True`` every process may open the store at once: the
    result is a RemoteStore on the store's server, which the first caller
    starts (``python -m vantorel serve``); the server exits once no client
    has been connected for ``idle_exit`` seconds (default 60). The server
    opens the store with its own options, so a shared open takes none. It
    raises StoreInUseError when a process holds the store without serving
    it, and ServerConnectionError, with the server's stderr, when a server
    cannot start. A PostgreSQL store needs no server: ``shared=True`` with a
    URL raises ValueError.

    An unknown name raises ``TypeError`` listing the valid ones; a value the
    field cannot take raises ``TypeError`` or ``ValueError`` naming the field.
    """
    if shared:
        if _location.is_url(path):
            raise ValueError(
                "open(shared=True) is for a store directory: every process opens a "
                "PostgreSQL store itself, with vantorel.open(URL)"
            )
        if options is not None or settings or read_only:
            raise TypeError(
                "open(shared=True) takes no options or read_only: the store's server "
                "opens it (start it with `vantorel serve` for other options)"
            )
        return _shared.open_shared(path, idle_exit)  # type: ignore[arg-type]
    if idle_exit is not None:
        raise TypeError("idle_exit is for open(shared=True)")
    return Store.open(_location.location(path), _with_settings(options, settings), read_only=read_only)


def _option_fields() -> list[str]:
    return [name for name, member in vars(Options).items() if isinstance(member, property)]


def _with_settings(options: Options | None, settings: dict[str, object]) -> Options:
    if options is not None and not settings:
        return options
    fields = _option_fields()
    unknown = sorted(set(settings) - set(fields))
    if unknown:
        raise TypeError(
            f"open() got unknown settings {', '.join(map(repr, unknown))}; "
            f"valid names: {', '.join(fields)}"
        )
    merged = Options()
    if options is not None:
        for name in fields:
            setattr(merged, name, getattr(options, name))
    for name, value in settings.items():
        try:
            setattr(merged, name, value)
        except (TypeError, ValueError) as error:
            raise type(error)(f"{name} cannot take {value!r}") from None
    return merged
