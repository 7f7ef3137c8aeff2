"""Counts the round trips, and the statements, of one get and of puts of
the PostgreSQL backend: the goal is a single get in at most two round trips.

    python3 bench/pg_round_trips.py

Starts a throwaway cluster logging every statement (log_statement=all) and
opens a store in it with `vantorel.open(url)` through a relay
(wire_counter.py) on a socket of its own, which counts the round trips: a
client that pipelines statements before it waits makes one, which the
statement log cannot tell from several. Puts one key and gets it twice:
the first get after the open, then the same get again (the steady state,
set against the goal); then puts a new key of new content, puts a new
value under that key, and puts that value under another new key (counted
with no goal). The statements of each call
are those the cluster logged between two marker statements sent around it
by psql, straight to the cluster. Prints each call's round trips and
statements; exit status 3 with the reason when the backend is not built or
no cluster can start, 1
when the steady get misses the goal.
"""

from __future__ import annotations

import functools
import re
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

import kinds_workload
import pg_cluster
import wire_counter

GOAL = 2
KEY, VALUE = b"round-trip-probe", b"v" * 100
PUTS = (
    ("put of a new key", b"round-trip-put", b"w" * 100),
    ("put over that key", b"round-trip-put", b"x" * 100),
    ("put of another new key, content stored", b"round-trip-shared", b"x" * 100),
)
BEGIN, END = "vantorel-probe-begin", "vantorel-probe-end"
# One logged statement: "statement: SQL" (simple query) or "execute NAME:
# SQL" (extended query), after the log line's prefix.
STATEMENT = re.compile(r"LOG:  (?:statement|execute [^:]*): (.*)")


def statements_of(cluster: pg_cluster.Cluster, call: Callable[[], object]) -> list[str]:
    """The statements the cluster logged while `call` ran."""
    cluster.psql(f"SELECT '{BEGIN}'")
    call()
    cluster.psql(f"SELECT '{END}'")
    logged = cluster.log_path.read_text(errors="replace").splitlines()
    begin = max(i for i, line in enumerate(logged) if BEGIN in line)
    end = max(i for i, line in enumerate(logged) if END in line)
    found = (STATEMENT.search(line) for line in logged[begin + 1 : end])
    return [match.group(1) for match in found if match]


def measure(
    cluster: pg_cluster.Cluster, relay: wire_counter.Relay, call: Callable[[], object]
) -> tuple[int, list[str]]:
    """The round trips through `relay` and the statements `call` sent."""
    before = relay.round_trips
    statements = statements_of(cluster, call)
    return relay.round_trips - before, statements


def main() -> int:
    reason = pg_cluster.missing()
    if reason:
        print(f"postgresql cluster cannot start: {reason}")
        return 3
    with (
        pg_cluster.Cluster({"log_statement": "all"}) as cluster,
        tempfile.TemporaryDirectory(prefix="vantorel-relay-") as relay_dir,
        wire_counter.Relay(
            Path(relay_dir) / pg_cluster.SOCKET, cluster.directory / pg_cluster.SOCKET
        ) as relay,
    ):
        try:
            store = kinds_workload.open_postgresql(cluster, "round_trips", Path(relay_dir))
        except kinds_workload.Unavailable as why:
            print(why)
            return 3
        try:
            store.put(KEY, VALUE)
            trips = {}
            for label in ("first get", "steady get"):
                trips[label], sent = measure(cluster, relay, lambda: store.get(KEY))
                print(f"{label}: {trips[label]} round trips, {len(sent)} statements")
                for text in sent:
                    print(f"    {text}")
            for label, key, value in PUTS:
                count, sent = measure(cluster, relay, functools.partial(store.put, key, value))
                print(f"{label}: {count} round trips, {len(sent)} statements")
                for text in sent:
                    print(f"    {text}")
        finally:
            store.close()
    met = trips["steady get"] <= GOAL
    print(f"a single get in at most {GOAL} round trips: {'met' if met else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
