#!/usr/bin/env python3
"""Ingests directory trees into a vantorel store and reports what
deduplication saved.

    python3 examples/ingest_tree.py [--store PATH] [--chart PNG] [DIR ...]

Each regular file becomes one key (its path) whose value is the file's
bytes, written a few hundred files at a time in one atomic batch;
identical files share one stored object. Run it twice on the same
store: the second run finds every unchanged file already stored and writes
nothing for it.
"""

from __future__ import annotations

import argparse
import collections
import os
import sys
import time
from dataclasses import dataclass, field

import vantorel
from vantorel import _tree as tree_files
from vantorel._progress import progress_bar

DEFAULT_ROOTS = ("/usr/share/doc", "/usr/share/common-licenses")
DEFAULT_STORE = "/tmp/vantorel-demo-store"
MB = 1_000_000
# The health report's names where the report prints them under others: its
# dedup_ratio counts keys per object, not bytes.
HEALTH_LABELS = {"dedup_ratio": "keys per object"}


@dataclass
class Content:
    """One stored object as this run met it."""

    size: int
    keys: list[str] = field(default_factory=list)


@dataclass
class Ingest:
    files: int = 0
    logical_bytes: int = 0
    new_keys: int = 0
    unchanged: int = 0  # already stored with this content: no-op overwrites
    changed: int = 0
    contents: dict[bytes, Content] = field(default_factory=dict)
    # group -> [logical bytes, bytes of contents first met in that group]
    groups: dict[str, list[int]] = field(
        default_factory=lambda: collections.defaultdict(lambda: [0, 0])
    )
    skipped: collections.Counter = field(default_factory=collections.Counter)
    seconds: float = 0.0

    @property
    def stored_bytes(self) -> int:
        return sum(content.size for content in self.contents.values())


def _object_id(store, key: bytes) -> bytes | None:
    try:
        return store.get_object_id(key)
    except vantorel.NotFoundError:
        return None


def ingest(store, roots: list[str], show_progress: bool = True) -> Ingest:
    result = Ingest()
    found = list(tree_files.walk_files(roots, result.skipped))
    bar = progress_bar(sum(f.size for f in found)) if show_progress else None
    start = time.monotonic()
    for batch in tree_files.read_batches(found, result.skipped):
        keys = [os.fsencode(tree_file.path) for tree_file, _ in batch]
        before = [_object_id(store, key) for key in keys]
        store.put_many(zip(keys, (data for _, data in batch)))
        for key, (tree_file, data), old_id in zip(keys, batch, before):
            _account(result, tree_file, data, old_id, store.get_object_id(key))
        if bar:
            bar.update(sum(len(data) for _, data in batch))
    result.seconds = time.monotonic() - start
    if bar:
        bar.close()
    return result


def _account(result: Ingest, tree_file: tree_files.TreeFile, data: bytes, before, after) -> None:
    result.files += 1
    result.logical_bytes += len(data)
    if before is None:
        result.new_keys += 1
    elif before == after:
        result.unchanged += 1
    else:
        result.changed += 1
    group = result.groups[tree_file.group]
    group[0] += len(data)
    content = result.contents.get(after)
    if content is None:
        content = result.contents[after] = Content(len(data))
        group[1] += len(data)
    content.keys.append(tree_file.path)


def report(result: Ingest, health: dict, top: int) -> str:
    stored = result.stored_bytes
    rate = result.seconds or 1e-9
    speed = f"{result.files / rate:,.0f} files/s, {result.logical_bytes / MB / rate:,.1f} MB/s"
    lines = [
        "",
        f"files ingested        {result.files:,}",
        f"  new keys            {result.new_keys:,}",
        f"  already stored      {result.unchanged:,} (same content: no-op overwrites)",
        f"  changed             {result.changed:,}",
        f"logical bytes         {result.logical_bytes / MB:,.1f} MB",
        f"stored after dedup    {stored / MB:,.1f} MB in {len(result.contents):,} distinct contents",
        f"logical / stored      {result.logical_bytes / stored if stored else 0:.2f}x (bytes)",
        f"time                  {result.seconds:.2f} s  ({speed})",
    ]
    skips = (
        ", ".join(f"{count:,} {reason}" for reason, count in sorted(result.skipped.items()))
        or "none"
    )
    lines.append(f"skipped               {skips}")
    lines += ["", "store health"] + [
        f"  {HEALTH_LABELS.get(name, name):22}"
        + (f"{value:,}" if isinstance(value, int) else f"{value:,.2f}")
        for name, value in health.items()
    ]
    by_sharing = sorted(result.contents.values(), key=lambda c: (len(c.keys), c.size), reverse=True)
    shared = by_sharing[:top]
    lines += ["", f"contents shared by the most keys (top {len(shared)})"]
    for content in shared:
        lines.append(
            f"  {len(content.keys):5,} keys x {content.size:>9,} bytes  e.g. {content.keys[0]}"
        )
    return "\n".join(lines)


def write_chart(result: Ingest, path: str, groups_shown: int = 15) -> None:
    """Bars of logical against stored bytes for the largest top-level
    folders. A content counts as stored in the folder where the walk met it
    first, so a folder whose files all exist elsewhere stores nothing."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ranked = sorted(result.groups.items(), key=lambda item: item[1][0], reverse=True)
    shown, rest = ranked[:groups_shown][::-1], ranked[groups_shown:]  # barh draws bottom-up
    rows = range(len(shown))

    figure, axes = plt.subplots(figsize=(10, 0.45 * len(shown) + 2.2))
    for offset, index, label, color in (
        (0.2, 0, "logical (all files)", "#9bb7d4"),
        (-0.2, 1, "stored (contents met here first)", "#1f4e79"),
    ):
        bars = axes.barh(
            [r + offset for r in rows],
            [group[index] / MB for _, group in shown],
            height=0.4,
            label=label,
            color=color,
        )
        axes.bar_label(bars, fmt="%.1f", padding=3, fontsize=8)
    axes.set_yticks(list(rows), [name for name, _ in shown])
    axes.set_xlabel("MB")
    title = (
        f"{result.files:,} files: {result.logical_bytes / MB:,.1f} MB logical, "
        f"{result.stored_bytes / MB:,.1f} MB stored ({result.logical_bytes / max(result.stored_bytes, 1):.2f}x)"
    )
    if rest:
        title += (
            f"\nlargest {len(shown)} folders shown; {len(rest)} others hold "
            f"{sum(g[0] for _, g in rest) / MB:,.1f} MB logical, {sum(g[1] for _, g in rest) / MB:,.1f} MB stored"
        )
    axes.set_title(title)
    axes.legend(loc="upper right", bbox_to_anchor=(1.0, -0.08), ncol=2, frameon=False)
    axes.grid(axis="x", alpha=0.3)
    axes.margins(x=0.08)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "roots",
        nargs="*",
        metavar="DIR",
        default=list(DEFAULT_ROOTS),
        help=f"trees to ingest (default: {' '.join(DEFAULT_ROOTS)})",
    )
    parser.add_argument(
        "--store", default=DEFAULT_STORE, help=f"store directory (default: {DEFAULT_STORE})"
    )
    parser.add_argument(
        "--chart", metavar="PNG", help="also write a chart of logical vs stored bytes per folder"
    )
    parser.add_argument("--top", type=int, default=5, help="shared contents to list (default: 5)")
    args = parser.parse_args(argv)

    print(f"ingesting {', '.join(args.roots)} into {args.store}", flush=True)
    with vantorel.open(args.store) as store:
        result = ingest(store, args.roots)
        health = store.get_health()
    print(report(result, health, args.top))
    if args.chart:
        write_chart(result, args.chart)
        print(f"\nchart written to {args.chart}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
