"""Memory and disk figures, measured as the C++ floor measures them
(bench/floor/process_stats.cc)."""

from __future__ import annotations

import os
from pathlib import Path


def _status_bytes(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def current_rss_bytes() -> int:
    return _status_bytes("VmRSS")


def peak_rss_bytes() -> int:
    """High-water mark of the resident set since the last reset_peak_rss."""
    return _status_bytes("VmHWM")


def reset_peak_rss() -> None:
    # "5" resets the resident high-water mark (Linux 4.0 and later).
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def disk_footprint_bytes(path: str | Path) -> int:
    """Bytes allocated to the files under `path`; sparse files count only
    what they use."""
    total = 0
    for directory, _, names in os.walk(path):
        for name in names:
            total += os.lstat(os.path.join(directory, name)).st_blocks * 512
    return total
