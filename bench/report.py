"""Medians, ratios to the C++ floor, the results tables and the targets.

Every ratio is a speed ratio, "times the floor": a throughput divided by
the floor's, or the floor's cost per operation divided by the contestant's.
Above 1 is faster than the floor.
"""

from __future__ import annotations

import statistics
from collections.abc import Callable
from dataclasses import dataclass

FLOOR = "floor"
# W12's and W13's references: the peer each figure is set against.
REDIS = "redis-server"
DISKCACHE = "diskcache"
# The floor binary writing only a new object's records and its key, in plain
# write batches: the most any store with this layout can do.
LAYOUT = "layout"
MIB = 1 << 20
# Puts per call of W5's bulk load and of W9.
BULK_BATCH = 1000

# (workload, contestant) -> figure -> median over the repetitions.
Medians = dict[tuple[str, str], dict[str, float]]


def medians(runs: list[dict]) -> Medians:
    samples: dict[tuple[str, str], dict[str, list[float]]] = {}
    for run in runs:
        for name, value in run.get("figures", {}).items():
            samples.setdefault((run["workload"], run["contestant"]), {}).setdefault(
                name, []
            ).append(value)
    return {
        key: {name: statistics.median(values) for name, values in figures.items()}
        for key, figures in samples.items()
    }


def figure(table: Medians, workload: str, contestant: str, name: str) -> float | None:
    return table.get((workload, contestant), {}).get(name)


def speed_ratio(name: str, value: float | None, reference: float | None) -> float | None:
    """How many times faster `value` is than `reference` for figure `name`."""
    if value is None or reference is None or value <= 0 or reference <= 0:
        return None
    return reference / value if name.endswith("_us") else value / reference


@dataclass(frozen=True)
class Column:
    header: str
    workload: str
    name: str
    scale: float = 1.0  # divides the value for display
    digits: int = 0
    vs_floor: bool = False  # add the speed ratio to `versus`'s figure
    versus: str = FLOOR
    # Instead: add the ratio to this (workload, figure) of the same store.
    relative_to: tuple[str, str] | None = None


def _ops(workload: str, name: str, header: str, vs_floor: bool = True) -> Column:
    return Column(header, workload, name, 1000, 1, vs_floor)


def _relative_ops(
    header: str, workload: str, name: str, reference: str, reference_workload: str = ""
) -> Column:
    """k ops/s with the ratio to figure `reference` of the same store (in
    `reference_workload`, by default the same workload)."""
    return Column(
        header, workload, name, 1000, 1, relative_to=(reference_workload or workload, reference)
    )


def _server_rates(pipeline: int) -> list[Column]:
    """W12's requests per second at one pipeline depth, times redis-server's."""
    return [
        Column(
            f"{test} -P {pipeline}", "w12", f"{test.lower()}_rps_p{pipeline}", 1000, 1, True, REDIS
        )
        for test in ("SET", "GET", "MSET")
    ]


def _process_rates() -> list[Column]:
    """W13's aggregate rates from 1, 2 and 4 processes, times diskcache's."""
    return [
        Column(f"{n}P", "w13", f"mixed_ops_s_{n}p", 1000, 1, True, DISKCACHE) for n in (1, 2, 4)
    ]


def tables(scaling_sizes: tuple[int, ...]) -> list[tuple[str, list[Column]]]:
    """Title and columns of each results table."""
    scale_puts = [
        Column(f"put µs @{n:,}", f"w5_{n}", "put_us", digits=2, vs_floor=True)
        for n in scaling_sizes
    ]
    scale_gets = [
        Column(f"get µs @{n:,}", f"w5_{n}", "get_us", digits=2, vs_floor=True)
        for n in scaling_sizes
    ]
    return [
        (
            "W1: distinct 1 KiB values: puts, random gets, deletes (k ops/s)",
            [
                _ops("w1", "put_ops_s", "put"),
                _ops("w1", "get_ops_s", "get"),
                _ops("w1", "get_many_ops_s", "get ×100 (keys)"),
                _relative_ops("get ×100 (× own get)", "w1", "get_many_ops_s", "get_ops_s"),
                _ops("w1", "delete_ops_s", "delete"),
            ],
        ),
        (
            "W2: the demo's file tree: puts, then gets of every file",
            [
                Column("put MiB/s", "w2", "put_mib_s", digits=1, vs_floor=True),
                _ops("w2", "get_ops_s", "get k ops/s"),
                Column("on disk MiB", "w2", "footprint_close_bytes", MIB, 1),
            ],
        ),
        (
            "W3: puts of 100-byte values, half of them repeats (k ops/s)",
            [
                _ops("w3", "put_ops_s", "put"),
                _relative_ops("put (× own W1 put)", "w3", "put_ops_s", "put_ops_s", "w1"),
            ],
        ),
        (
            "W4: one store, one thread against two (k ops/s; 2T × 1T)",
            [
                _ops("w4", "get_ops_s_1t", "get 1T", False),
                _relative_ops("get 2T", "w4", "get_ops_s_2t", "get_ops_s_1t"),
                _ops("w4", "get_many_ops_s_1t", "get ×100 1T (keys)", False),
                _relative_ops("get ×100 2T", "w4", "get_many_ops_s_2t", "get_many_ops_s_1t"),
                _ops("w4", "mixed_ops_s_1t", "80/20 get/put 1T", False),
                _relative_ops("80/20 get/put 2T", "w4", "mixed_ops_s_2t", "mixed_ops_s_1t"),
            ],
        ),
        (
            "Batched puts: each store's own batch mode, one call per batch",
            [
                _ops("w1b_100", "put_ops_s", "W1 ×100 k puts/s"),
                _ops("w1b_1000", "put_ops_s", "W1 ×1000 k puts/s"),
                _relative_ops(
                    "W1 ×1000 (× own W1 put)", "w1b_1000", "put_ops_s", "put_ops_s", "w1"
                ),
                Column("W2 ×1000 MiB/s", "w2b_1000", "put_mib_s", digits=1, vs_floor=True),
                _ops("w3b_1000", "put_ops_s", "W3 ×1000 k puts/s"),
                _relative_ops(
                    "W3 ×1000 (× own W1 ×1000)", "w3b_1000", "put_ops_s", "put_ops_s", "w1b_1000"
                ),
            ],
        ),
        (
            "W5: cost per operation as the store grows",
            scale_puts
            + scale_gets
            + [
                _ops(
                    f"w5b_{BULK_BATCH}",
                    "put_ops_s",
                    f"bulk load ×1000 @{max(scaling_sizes):,} k puts/s",
                )
            ],
        ),
        (
            "W7: every item of W1's store, walked in key order (k items/s)",
            [
                _ops("w7", "iterate_items_s", "walk"),
                _ops("w7", "list_then_get_items_s", "list keys, then get each"),
                _relative_ops(
                    "walk (× own list and get)", "w7", "iterate_items_s", "list_then_get_items_s"
                ),
            ],
        ),
        (
            "W9: three versions of W2's tree, each store in its own batch mode",
            [
                Column("logical MiB/s", "w9", "put_mib_s", digits=1),
                Column("on disk MiB", "w9", "footprint_close_bytes", MIB, 1),
            ],
        ),
        (
            "W8: one writer process with 0, 1 and 2 reader processes (k ops/s; × alone)",
            [
                _ops("w8", "writer_ops_s_0r", "writer 0R", False),
                _relative_ops("writer 1R", "w8", "writer_ops_s_1r", "writer_ops_s_0r"),
                _relative_ops("writer 2R", "w8", "writer_ops_s_2r", "writer_ops_s_0r"),
                _ops("w8", "get_ops_s_alone", "get alone", False),
                _relative_ops("reader get 1R", "w8", "reader_get_ops_s_1r", "get_ops_s_alone"),
                _relative_ops("reader get 2R", "w8", "reader_get_ops_s_2r", "get_ops_s_alone"),
                Column("stale ms 1R", "w8", "staleness_ms_1r", digits=1),
                Column("stale ms 2R", "w8", "staleness_ms_2r", digits=1),
            ],
        ),
        (
            "W10: the 80/20 get/put mix from 64 coroutines on one event loop"
            " (k ops/s; × one thread)",
            [
                _ops("w10", "mixed_ops_s_1t", "sync 1T", False),
                _relative_ops("sync 2T", "w10", "mixed_ops_s_2t", "mixed_ops_s_1t"),
                _relative_ops("asyncio 64", "w10", "mixed_ops_s_async", "mixed_ops_s_1t"),
                Column("loop blocked ms (max)", "w10", "loop_blocked_ms_max", digits=2),
            ],
        ),
        (
            "W11: W1's gets with half the keys expiring (k ops/s; × no expiries)",
            [
                _ops("w11", "get_ops_s_plain", "get, no expiries", False),
                _relative_ops("get, half expiring", "w11", "get_ops_s_expiring", "get_ops_s_plain"),
                _ops("w11", "get_ops_s_plain_settled", "settled: no expiries", False),
                _relative_ops(
                    "settled: half expiring",
                    "w11",
                    "get_ops_s_expiring_settled",
                    "get_ops_s_plain_settled",
                ),
            ],
        ),
        (
            "W12: redis-benchmark -c 50 -d 100 against each server (k requests/s; × redis-server)",
            _server_rates(1) + _server_rates(16),
        ),
        (
            "W13: the 80/20 get/put mix from processes on one store (k ops/s, all processes;"
            " × diskcache)",
            [
                *_process_rates(),
                _ops("w13", "mixed_ops_s_embedded", "embedded 1P", False),
                _relative_ops("1P (× embedded)", "w13", "mixed_ops_s_1p", "mixed_ops_s_embedded"),
            ],
        ),
        (
            "W6: disk footprint and peak memory",
            [
                Column("W1 closed MiB", "w1", "footprint_close_bytes", MIB, 1),
                Column("W1 reopened MiB", "w1", "footprint_reopen_bytes", MIB, 1),
                Column("W2 closed MiB", "w2", "footprint_close_bytes", MIB, 1),
                Column("W1 peak RSS MiB", "w1", "peak_rss_bytes", MIB, 0),
                Column("W1 RSS over data MiB", "w1", "store_rss_bytes", MIB, 0),
            ],
        ),
    ]


def _cell(table: Medians, column: Column, contestant: str) -> str:
    value = figure(table, column.workload, contestant, column.name)
    if value is None:
        return "–"
    text = f"{value / column.scale:,.{column.digits}f}"
    if column.relative_to is not None:
        reference = figure(table, column.relative_to[0], contestant, column.relative_to[1])
    elif column.vs_floor and contestant != column.versus:
        reference = figure(table, column.workload, column.versus, column.name)
    else:
        return text
    ratio = speed_ratio(column.name, value, reference)
    return text if ratio is None else f"{text} ({ratio:.2f}×)"


def markdown_table(table: Medians, columns: list[Column], contestants: list[str]) -> str:
    """An aligned Markdown table: readable as printed and as rendered."""
    rows = [["store"] + [c.header for c in columns]]
    rows += [[name] + [_cell(table, c, name) for c in columns] for name in contestants]
    return aligned(rows)


def aligned(rows: list[list[str]]) -> str:
    """`rows` (the first the header) as a Markdown table with its columns
    padded to one width."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]

    def line(cells):
        return "| " + " | ".join(cell.ljust(width) for cell, width in zip(cells, widths)) + " |"

    rule = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    return "\n".join([line(rows[0]), rule] + [line(row) for row in rows[1:]])


@dataclass(frozen=True)
class Target:
    description: str
    measure: Callable[[Medians], float | None]
    minimum: float | None = None
    maximum: float | None = None

    def check(self, table: Medians) -> tuple[float | None, bool | None]:
        value = self.measure(table)
        if value is None:
            return None, None
        return value, (self.minimum is None or value >= self.minimum) and (
            self.maximum is None or value <= self.maximum
        )


def _vs(
    workload: str,
    name: str,
    other: str,
    other_workload: str | None = None,
    other_name: str | None = None,
):
    def measure(table: Medians) -> float | None:
        return speed_ratio(
            name,
            figure(table, workload, "vantorel", name),
            figure(table, other_workload or workload, other, other_name or name),
        )

    return measure


def _within(workload: str, name: str, reference: str):
    def measure(table: Medians) -> float | None:
        return speed_ratio(
            name,
            figure(table, workload, "vantorel", name),
            figure(table, workload, "vantorel", reference),
        )

    return measure


def _growth(name: str, small: int, large: int):
    def measure(table: Medians) -> float | None:
        low = figure(table, f"w5_{small}", "vantorel", name)
        high = figure(table, f"w5_{large}", "vantorel", name)
        return high / low if low and high else None

    return measure


PEERS = ("sqlite3", "lmdb", "leveldb", "diskcache", "rocksdict")


def _best_peer(table: Medians, workload: str, name: str) -> str | None:
    """The peer with the highest `name` in `workload`."""
    measured = [(figure(table, workload, p, name), p) for p in PEERS]
    measured = [(value, p) for value, p in measured if value is not None]
    return max(measured)[1] if measured else None


def _vs_best_peer(table: Medians) -> float | None:
    peer = _best_peer(table, "w9", "put_mib_s")
    return peer and _vs("w9", "put_mib_s", peer)(table)


def _disk_vs_best_peer(table: Medians) -> float | None:
    peer = _best_peer(table, "w9", "put_mib_s")
    mine = figure(table, "w9", "vantorel", "footprint_close_bytes")
    theirs = peer and figure(table, "w9", peer, "footprint_close_bytes")
    return mine / theirs if mine and theirs else None


def _difference(table: Medians, workload: str, name: str, other: str, unit: float):
    mine, theirs = figure(table, workload, "vantorel", name), figure(table, workload, other, name)
    return None if mine is None or theirs is None else (mine - theirs) / unit


def _scale_targets(small: int, large: int) -> list[Target]:
    """Gets at scale against rocksdict's, and the bulk load."""
    middle = 100_000
    return [
        *(
            Target(
                f"W5 get cost @{n:,}, over rocksdict's",
                lambda t, n=n: (
                    1 / ratio
                    if (ratio := _vs(f"w5_{n}", "get_us", "rocksdict")(t))
                    else None
                ),
                maximum=2.0,
            )
            for n in sorted({middle, large})
            if small <= n <= large
        ),
        Target(
            f"W5 get cost @{large:,} over @{small:,} (at scale)",
            _growth("get_us", small, large),
            maximum=3.0,
        ),
        Target(
            f"W5 bulk load @{large:,}, times rocksdict's WriteBatch",
            _vs(f"w5b_{BULK_BATCH}", "put_ops_s", "rocksdict"),
            minimum=0.12,
        ),
    ]


def targets(scaling_sizes: tuple[int, ...]) -> list[Target]:
    small, large = min(scaling_sizes), max(scaling_sizes)
    return [
        Target("W1 put, times the C++ floor", _vs("w1", "put_ops_s", FLOOR), minimum=0.9),
        Target("W1 get, times the C++ floor", _vs("w1", "get_ops_s", FLOOR), minimum=1.0),
        Target("W1 delete, times the C++ floor", _vs("w1", "delete_ops_s", FLOOR), minimum=0.9),
        Target("W1 put, times sqlite3", _vs("w1", "put_ops_s", "sqlite3"), minimum=1.3),
        Target("W1 put, times diskcache", _vs("w1", "put_ops_s", "diskcache"), minimum=2.5),
        Target("W1 get, times sqlite3", _vs("w1", "get_ops_s", "sqlite3"), minimum=1.0),
        Target(
            "W1 get_many per key, times sqlite3's get",
            _vs("w1", "get_many_ops_s", "sqlite3", other_name="get_ops_s"),
            minimum=1.0,
        ),
        Target("W2 get, times the C++ floor", _vs("w2", "get_ops_s", FLOOR), minimum=0.9),
        Target("W3 put, times W1 put", _vs("w3", "put_ops_s", "vantorel", "w1"), minimum=1.2),
        Target(
            "W1 batched put (1,000), times the layout's ceiling",
            _vs("w1b_1000", "put_ops_s", LAYOUT),
            minimum=0.8,
        ),
        Target(
            "W1 batched put (1,000), times sqlite3's",
            _vs("w1b_1000", "put_ops_s", "sqlite3"),
            minimum=0.8,
        ),
        Target(
            "W3 batched put, times W1 batched",
            _vs("w3b_1000", "put_ops_s", "vantorel", "w1b_1000"),
            minimum=1.5,
        ),
        Target(
            "W2 batched MiB/s, times rocksdict's WriteBatch",
            _vs("w2b_1000", "put_mib_s", "rocksdict"),
            minimum=1.0,
        ),
        Target(
            "W4 get, two threads over one",
            lambda t: speed_ratio(
                "get_ops_s",
                figure(t, "w4", "vantorel", "get_ops_s_2t"),
                figure(t, "w4", "vantorel", "get_ops_s_1t"),
            ),
            minimum=1.6,
        ),
        Target(
            f"W5 put cost @{large:,} over @{small:,}", _growth("put_us", small, large), maximum=1.5
        ),
        Target(
            f"W5 get cost @{large:,} over @{small:,}", _growth("get_us", small, large), maximum=1.5
        ),
        Target(
            "W7 walk over every item, times listing the keys then getting each",
            _within("w7", "iterate_items_s", "list_then_get_items_s"),
            minimum=5.0,
        ),
        *(
            Target(
                f"W8 {what} with {n} reader(s), times {alone}", _within("w8", name, ref), minimum
            )
            for n in (1, 2)
            for what, name, ref, alone, minimum in (
                ("writer", f"writer_ops_s_{n}r", "writer_ops_s_0r", "no readers", 0.8),
                ("reader get", f"reader_get_ops_s_{n}r", "get_ops_s_alone", "one process", 0.7),
            )
        ),
        *_scale_targets(small, large),
        Target(
            "W7 walk, times rocksdict's items()",
            _vs("w7", "iterate_items_s", "rocksdict"),
            minimum=0.4,
        ),
        Target(
            "W2 on disk, over rocksdict's",
            _vs("w2", "footprint_close_bytes", "rocksdict"),
            maximum=0.45,
        ),
        Target("W9 logical MiB/s, times the fastest peer's", _vs_best_peer, minimum=1.0),
        Target("W9 on disk, over that peer's", _disk_vs_best_peer, maximum=0.4),
        Target(
            "W1 RSS over data, minus rocksdict's (MiB)",
            lambda t: _difference(t, "w1", "store_rss_bytes", "rocksdict", MIB),
            maximum=64,
        ),
        Target(
            "W10 asyncio, 64 coroutines, times one thread",
            _within("w10", "mixed_ops_s_async", "mixed_ops_s_1t"),
            minimum=1.3,
        ),
        Target(
            "W10 longest event-loop block (ms)",
            lambda t: figure(t, "w10", "vantorel", "loop_blocked_ms_max"),
            maximum=5.0,
        ),
        *(
            Target(f"W12 {test} -P {p}, times redis-server's", _vs("w12", name, REDIS), minimum)
            for test, p, minimum in (("GET", 1, 0.7), ("GET", 16, 0.5), ("SET", 1, 0.3))
            for name in [f"{test.lower()}_rps_p{p}"]
        ),
        Target(
            "W13 4 processes, times diskcache's",
            _vs("w13", "mixed_ops_s_4p", DISKCACHE),
            minimum=1.5,
        ),
        Target(
            "W13 one process through the server, times the embedded store",
            _within("w13", "mixed_ops_s_1p", "mixed_ops_s_embedded"),
            minimum=0.5,
        ),
        Target(
            "W1 peak RSS (MiB)",
            lambda t: (figure(t, "w1", "vantorel", "peak_rss_bytes") or 0) / MIB or None,
            maximum=300,
        ),
    ]


def target_lines(table: Medians, scaling_sizes: tuple[int, ...]) -> list[str]:
    return checked_lines(table, targets(scaling_sizes))


def checked_lines(table: Medians, checked: list[Target]) -> list[str]:
    """A Markdown table of `checked`: each one's bound, measure and verdict."""
    lines = []
    for target in checked:
        value, met = target.check(table)
        bound = f"≥ {target.minimum}" if target.minimum is not None else f"≤ {target.maximum}"
        verdict = "n/a" if met is None else ("met" if met else "MISSED")
        shown = "–" if value is None else f"{value:.2f}"
        lines.append(f"| {target.description} | {bound} | {shown} | {verdict} |")
    return ["| target (vantorel) | wanted | measured | |", "|---|---|---|---|"] + lines


def render(table: Medians, contestants: list[str], scaling_sizes: tuple[int, ...]) -> str:
    parts = []
    for title, columns in tables(scaling_sizes):
        # Only the stores measured in this table: W12's redis-server, say,
        # has nothing in any other.
        measured = [
            c
            for c in contestants
            if any(figure(table, col.workload, c, col.name) is not None for col in columns)
        ]
        if measured:
            parts += [f"**{title}**", "", markdown_table(table, columns, measured), ""]
    parts += ["**Targets**", "", *target_lines(table, scaling_sizes)]
    return "\n".join(parts)
