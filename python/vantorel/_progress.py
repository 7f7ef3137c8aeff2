"""Progress bars on stderr, drawn by tqdm when it is installed (the ``cli``
extra) and only on a terminal; otherwise nothing is drawn."""

from __future__ import annotations

import sys
from typing import Any


class _NoBar:
    def update(self, n: int = 1) -> None:
        pass

    def show(self, steps: int) -> None:
        pass

    def close(self) -> None:
        pass


def _tqdm() -> Any:
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm


def progress_bar(total_bytes: int, description: str = "ingest") -> Any:
    """A bar with ``update(nbytes)`` and ``close()``."""
    tqdm = _tqdm()
    if tqdm is None:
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


class _StepBar:
    """A count of steps without a total, moved to a count given."""

    def __init__(self, bar: Any) -> None:
        self._bar = bar

    def show(self, steps: int) -> None:
        self._bar.update(steps - self._bar.n)

    def close(self) -> None:
        self._bar.close()


def step_bar(description: str) -> Any:
    """A bar with ``show(steps)``, the steps a long store call has done
    (its ``progress`` callback), and ``close()``."""
    tqdm = _tqdm()
    if tqdm is None:
        return _NoBar()
    return _StepBar(
        tqdm(
            desc=description,
            unit=" steps",
            unit_scale=True,
            file=sys.stderr,
            disable=None,  # None: drawn only when stderr is a terminal
            leave=False,
        )
    )
