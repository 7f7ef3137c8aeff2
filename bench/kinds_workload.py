"""W14: W1's puts, gets and get_many, and W3's puts, from 1, 4 and 16
processes on one kind of store: the embedded store (a directory), the store
server (`vantorel serve`, its clients through `vantorel.connect`), or the
PostgreSQL backend (`vantorel.open(url)` on a throwaway cluster).

Each process count gets a fresh store. Its processes (spawned) open the
store themselves and run the four phases in turn, each process an equal
contiguous share of each phase, all released together at the start of each
phase; a phase's rate is its operations (keys, for get_many) over the time
from the first process's start to the last one's finish. One process holds
an embedded store, so that kind runs from one process only: the reference
the other kinds are set against.
"""

from __future__ import annotations

import multiprocessing
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from time import perf_counter

import datasets
import pg_cluster
import servers
import vantorel
import workloads
from contestants import vantorel_kv
from process_workload import _outcomes, _parts

PROCESS_COUNTS = (1, 4, 16)
# The first records of W1's and W3's data sets that W14 puts, the same for
# every kind: one process on PostgreSQL, which syncs every commit, puts a
# few hundred a second, and the whole sets would keep it for over half an
# hour. W1's gets are those of its get order that fall among these keys.
W1_PUTS = 10_000
W3_PUTS = 20_000
# The figures' stems, in the order the phases run.
PHASES = ("put_ops_s", "get_ops_s", "get_many_ops_s", "w3_put_ops_s")
# Room for 16 processes' connections whatever pool each keeps (the
# default is 100); every other setting is PostgreSQL's default.
CLUSTER_SETTINGS = {"max_connections": "400"}
# Bounds on a round, so that a process that dies cannot hang the run.
START_TIMEOUT_S = 120.0
ROUND_TIMEOUT_S = 1800.0


NOT_BUILT = "postgresql backend not built"
USER_TABLES = (
    "SELECT count(*) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema')"
)


class Unavailable(Exception):
    """A kind of store that cannot run here; the message says why."""


@dataclass(frozen=True)
class Share:
    """One process's part of each phase."""

    puts: list[tuple[bytes, bytes]]
    gets: list[bytes]
    batches: list[list[bytes]]
    w3_puts: list[tuple[bytes, bytes]]

    def counts(self) -> tuple[int, ...]:
        """Operations of each phase, in PHASES order."""
        return (len(self.puts), len(self.gets), sum(map(len, self.batches)), len(self.w3_puts))


def _put_all(store, items) -> None:
    put = store.put
    for key, value in items:
        put(key, value)


def _phases(share: Share) -> list:
    return [
        (_put_all, share.puts),
        (workloads._get_all, share.gets),
        (workloads._get_batches, share.batches),
        (_put_all, share.w3_puts),
    ]


def shares(w1: Path, w3: Path, count: int) -> list[Share]:
    """W1's and W3's data sets (up to W1_PUTS and W3_PUTS records) cut
    into `count` shares."""
    keys = datasets.read_records(w1 / "keys.rec", W1_PUTS)
    puts = list(zip(keys, datasets.read_records(w1 / "values.rec", W1_PUTS)))
    order = datasets.read_indices(w1 / "get_order.u32")
    gets = [keys[i] for i in order if i < len(keys)]
    batches = workloads._chunks(gets, workloads.GET_MANY_KEYS)
    w3_keys = datasets.read_records(w3 / "keys.rec", W3_PUTS)
    w3_puts = list(zip(w3_keys, datasets.read_records(w3 / "values.rec", W3_PUTS)))

    def cut(items: list) -> list[list]:
        return [items[begin:end] for begin, end in _parts(len(items), count)]

    return [Share(*parts) for parts in zip(cut(puts), cut(gets), cut(batches), cut(w3_puts))]


class Embedded:
    """A store directory per round, opened by one process."""

    counts: tuple[int, ...] = (1,)

    def __init__(self, store_dir: Path):
        self._dir = store_dir

    def __enter__(self) -> Embedded:
        return self

    def __exit__(self, *exc) -> None:
        pass

    @contextmanager
    def fresh(self, count: int) -> Iterator[str]:
        yield str(self._dir / f"{count}p")

    @staticmethod
    def open(address: str) -> vantorel.Store | vantorel.RemoteStore:
        return vantorel.open(address)


class StoreServer(Embedded):
    """`vantorel serve` with its default options on a fresh store per
    round, on its Unix socket."""

    counts = PROCESS_COUNTS

    @contextmanager
    def fresh(self, count: int) -> Iterator[str]:
        server, where = servers.vantorel_serve(self._dir / f"{count}p")
        with server:
            yield f"unix://{where['unix']}"
            if server.process.poll() is not None:
                raise server.failure("stopped during the round")

    @staticmethod
    def open(address: str) -> vantorel.Store | vantorel.RemoteStore:
        return vantorel.connect(address)


class PostgreSQL(Embedded):
    """A throwaway cluster for the run, a fresh store in it per round."""

    counts = PROCESS_COUNTS

    def __enter__(self) -> PostgreSQL:
        reason = pg_cluster.missing()
        if reason:
            raise Unavailable(f"postgresql cluster cannot start: {reason}")
        self._cluster = pg_cluster.Cluster(CLUSTER_SETTINGS).__enter__()
        try:
            open_postgresql(self._cluster, "w14_check").close()
        except BaseException:
            self._cluster.__exit__()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self._cluster.__exit__()

    @contextmanager
    def fresh(self, count: int) -> Iterator[str]:
        yield self._cluster.url(f"w14_{count}p")


KINDS = {"embedded": Embedded, "server": StoreServer, "postgresql": PostgreSQL}


def workload_name(kind: str) -> str:
    """The runner's name for W14 on `kind`: one run per kind."""
    return f"w14_{kind}"


def open_postgresql(
    cluster: pg_cluster.Cluster, store: str, socket_dir: Path | None = None
) -> vantorel.Store:
    """Store `store` of `cluster` through `vantorel.open(url)` (reaching
    the cluster through `socket_dir`, by default its own), checked to keep
    its records in PostgreSQL; Unavailable when the backend is not built
    (the open fails, or a put leaves no table in the database)."""
    try:
        opened = vantorel.open(cluster.url(store, socket_dir))
    except Exception as error:
        raise Unavailable(f"{NOT_BUILT}: {type(error).__name__}: {error}") from None
    try:
        opened.put(b"w14-check", b"1")
        if cluster.psql(USER_TABLES) == "0":
            raise Unavailable(f"{NOT_BUILT}: vantorel.open(url) put no table into the database")
    except BaseException:
        opened.close()
        raise
    return opened


def run_kind(kind: str, w1: Path, w3: Path, store_dir: Path) -> dict:
    """The four phases' rates from each process count of `kind`, as
    {"put_ops_s_4p": ..., ...}; Unavailable when the kind cannot run."""
    figures = {}
    store_dir.mkdir(parents=True, exist_ok=True)
    with KINDS[kind](store_dir) as stores:
        for count in stores.counts:
            parts = shares(w1, w3, count)
            with stores.fresh(count) as address:
                rates = _round(kind, address, parts)
            figures.update({f"{phase}_{count}p": rate for phase, rate in zip(PHASES, rates)})
    return figures


def _round(kind: str, address: str, parts: list[Share]) -> list[float]:
    """Each phase's rate over `parts`, one spawned process each."""
    spawn = multiprocessing.get_context("spawn")
    start, results = spawn.Barrier(len(parts)), spawn.Queue()
    processes = [
        spawn.Process(target=_worker, args=(kind, address, share, start, results))
        for share in parts
    ]
    outcomes = _outcomes(processes, results, ROUND_TIMEOUT_S, f"W14 {kind}")
    totals = [sum(counts) for counts in zip(*(share.counts() for share in parts))]
    # perf_counter is the system's monotonic clock, one for every process.
    return [
        workloads._rate(total, max(s[i][1] for s in outcomes) - min(s[i][0] for s in outcomes))
        for i, total in enumerate(totals)
    ]


def _worker(kind, address, share, start, results) -> None:  # noqa: ANN001
    """One process: opens the store, then runs each phase once all the
    processes are ready for it; puts [(start, finish)] per phase, or the
    error's text, on `results`."""
    try:
        store = vantorel_kv.handle(KINDS[kind].open(address))
        spans = []
        for work, items in _phases(share):
            start.wait(START_TIMEOUT_S)
            began = perf_counter()
            work(store, items)
            spans.append((began, perf_counter()))
        results.put(spans)
        store.close()
    except Exception as error:  # reported by the runner's process
        start.abort()
        results.put(f"{type(error).__name__}: {error}")
