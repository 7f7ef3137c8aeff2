"""A byte-counting progress bar on stderr, drawn by tqdm when it is installed
(the ``cli`` extra) and only on a terminal; otherwise nothing is drawn."""

from __future__ import annotations

import sys
from typing import Any


class _NoBar:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def progress_bar(total_bytes: int, description: str = "ingest") -> Any:
    """A bar with ``update(nbytes)`` and ``close()``."""
    try:
        from tqdm import tqdm
    except ImportError:
        return _NoBar()
    return tqdm(
        total=total_bytes,
        desc=description,
        unit="B",
        unit_scale=True,
        unit_divisor=1000,
        file=sys.stderr,
        disable=None,  # None: drawn only when stderr is a terminal
        leave=False,
    )
