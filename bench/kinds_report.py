"""W14's table: a row per kind of store and process count, each figure in
operations per second with its ratio to the embedded store's from one
process; W14's targets; and why a kind was not measured."""

from __future__ import annotations

import report
from kinds_workload import KINDS, workload_name

CONTESTANT = "vantorel"
REFERENCE = ("embedded", 1)
# Figure stem -> column header.
COLUMNS = {
    "put_ops_s": "W1 puts/s",
    "get_ops_s": "W1 gets/s",
    "get_many_ops_s": "W1 get_many keys/s",
    "w3_put_ops_s": "W3 puts/s",
}
TITLE = (
    "W14: W1's puts, gets and get_many and W3's puts from processes on each kind of store"
    " (ops/s, all processes; × the embedded store from one process)"
)
# (figure stem, process count, minimum ops/s) for every kind many processes write to.
TARGETS = (("w3_put_ops_s", 16, 3000.0), ("get_ops_s", 16, 10000.0))


def figure(table: report.Medians, kind: str, stem: str, count: int) -> float | None:
    return report.figure(table, workload_name(kind), CONTESTANT, f"{stem}_{count}p")


def _cell(table: report.Medians, kind: str, stem: str, count: int) -> str:
    value = figure(table, kind, stem, count)
    if value is None:
        return "–"
    text = f"{value:,.0f}"
    if (kind, count) == REFERENCE:
        return text
    ratio = report.speed_ratio(stem, value, figure(table, REFERENCE[0], stem, REFERENCE[1]))
    return text if ratio is None else f"{text} ({ratio:.2f}×)"


def targets() -> list[report.Target]:
    return [
        report.Target(
            f"W14 {kind}, {count} processes, {COLUMNS[stem]}",
            lambda table, kind=kind, stem=stem, count=count: figure(table, kind, stem, count),
            minimum=minimum,
        )
        for kind, stores in KINDS.items()
        if max(stores.counts) > 1
        for stem, count, minimum in TARGETS
    ]


def render(table: report.Medians, unavailable: list[str]) -> str:
    """The table, targets and `unavailable` lines; "" when W14 did not run."""
    rows = [
        [f"{kind} {count}P"] + [_cell(table, kind, stem, count) for stem in COLUMNS]
        for kind, stores in KINDS.items()
        for count in stores.counts
        if any(figure(table, kind, stem, count) is not None for stem in COLUMNS)
    ]
    if not rows and not unavailable:
        return ""
    parts = [f"**{TITLE}**", ""]
    if rows:
        parts += [report.aligned([["store", *COLUMNS.values()], *rows]), ""]
    if unavailable:
        parts += [*unavailable, ""]
    parts += ["**W14 targets**", "", *report.checked_lines(table, targets())]
    return "\n".join(parts)
