"""Counts, from PostgreSQL's side, the statements one get of the
PostgreSQL backend sends: the goal is a single get in at most two round
trips.

    python3 bench/pg_round_trips.py

Starts a throwaway cluster logging every statement (log_statement=all),
opens a store in it with `vantorel.open(url)`, puts one key, and gets it
twice: the first get after the open, then the same get again (the steady
state). Each get is fenced by two marker statements from psql, and the
statements logged between the fences are that get's. Each statement is
one round trip at least; a Parse sent on its own (an unnamed or first use
of a prepared statement) is a round trip the log does not show, which is
why the second get is the one set against the goal. Prints each get's
statements and count; exit status 3 with the reason when the backend is
not built or no cluster can start, 1 when the steady get misses the goal.
"""

from __future__ import annotations

import re
import sys
from collections.abc import Callable

import kinds_workload
import pg_cluster

GOAL = 2
KEY, VALUE = b"round-trip-probe", b"v" * 100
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


def main() -> int:
    reason = pg_cluster.missing()
    if reason:
        print(f"postgresql cluster cannot start: {reason}")
        return 3
    with pg_cluster.Cluster({"log_statement": "all"}) as cluster:
        try:
            store = kinds_workload.open_postgresql(cluster, "round_trips")
        except kinds_workload.Unavailable as why:
            print(why)
            return 3
        try:
            store.put(KEY, VALUE)
            counts = {}
            for label in ("first get", "steady get"):
                sent = statements_of(cluster, lambda: store.get(KEY))
                counts[label] = len(sent)
                print(f"{label}: {len(sent)} statements")
                for text in sent:
                    print(f"    {text}")
        finally:
            store.close()
    met = counts["steady get"] <= GOAL
    print(f"a single get in at most {GOAL} round trips: {'met' if met else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
