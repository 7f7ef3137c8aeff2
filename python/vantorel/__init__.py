"""Vantorel: content-deduplicated key-value store.

The names come from the compiled module ``vantorel._vantorel``; this package
adds :func:`open`.
"""

from __future__ import annotations

import os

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
        TimedOutError,
        VantorelError,
        WriteBatch,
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
    "DedupMode",
    "NormalizationMode",
    "Options",
    "HealthStats",
    "Store",
    "WriteBatch",
    "SEMANTIC_AVAILABLE",
    "SERVER_AVAILABLE",
    "open",
]


def open(  # noqa: A001 - the package's entry point, as in vantorel.open(path)
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    options: Options | None = None,
    *,
    read_only: bool = False,
) -> Store:
    """Open or create the store at ``path``; ``options`` defaults to ``Options()``."""
    return Store.open(
        os.fspath(path), Options() if options is None else options, read_only=read_only
    )
