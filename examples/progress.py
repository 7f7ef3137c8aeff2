"""A one-line progress bar: files, megabytes and rate, redrawn in place.

On a terminal the line is redrawn at most ten times a second; otherwise (a
log, CI) a plain line is printed every few seconds so the output stays short.
"""

from __future__ import annotations

import sys
import time
from typing import TextIO

MB = 1_000_000


class ProgressBar:
    def __init__(
        self, total_files: int, total_bytes: int, stream: TextIO = sys.stderr, width: int = 30
    ):
        self._total_files = max(total_files, 1)
        self._total_bytes = total_bytes
        self._stream = stream
        self._width = width
        self._interactive = stream.isatty()
        self._interval = 0.1 if self._interactive else 5.0
        self._start = time.monotonic()
        # A terminal shows the empty bar at once; a log waits for progress.
        self._last_draw = float("-inf") if self._interactive else self._start
        self.files = 0
        self.bytes = 0

    def advance(self, nbytes: int) -> None:
        self.files += 1
        self.bytes += nbytes
        now = time.monotonic()
        if now - self._last_draw >= self._interval:
            self._last_draw = now
            self._draw(now)

    def close(self) -> None:
        self._draw(time.monotonic())
        if self._interactive:
            self._stream.write("\n")
        self._stream.flush()

    def line(self, now: float) -> str:
        fraction = min(self.files / self._total_files, 1.0)
        filled = int(fraction * self._width)
        elapsed = max(now - self._start, 1e-9)
        return (
            f"[{'#' * filled}{'.' * (self._width - filled)}] {fraction:4.0%}  "
            f"{self.files:,}/{self._total_files:,} files  "
            f"{self.bytes / MB:,.1f}/{self._total_bytes / MB:,.1f} MB  "
            f"{self.bytes / MB / elapsed:,.1f} MB/s  {self.files / elapsed:,.0f} files/s"
        )

    def _draw(self, now: float) -> None:
        if self._interactive:
            self._stream.write("\r" + self.line(now))
        else:
            self._stream.write(self.line(now) + "\n")
        self._stream.flush()
