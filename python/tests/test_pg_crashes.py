"""A store in PostgreSQL when its server crashes, and when a standby takes
over: every write a client saw acknowledged is there afterwards, and the
store's counts agree. Each cluster is the test's own; the loaders are
children killed on a timeout."""

from __future__ import annotations

import contextlib
import json
import subprocess
from collections.abc import Iterator

import pg_support
import pytest

import vantorel

LOAD = 3000
# Acknowledged writes before the server goes away: well into the load.
BEFORE_CRASH = 300
TIMEOUT_S = 300


@pytest.fixture
def cluster() -> Iterator[object]:
    pg_support.require_postgres()
    with pg_support.cluster_module().Cluster.started() as started:
        pg_support.require_backend(started.url())
        yield started


@contextlib.contextmanager
def _loading(url: str, mode: str) -> Iterator[subprocess.Popen[str]]:
    """A loader writing LOAD keys to `url`, killed if still running at the
    end."""
    loader = pg_support.worker("load", url, LOAD, mode)
    try:
        yield loader
    finally:
        if loader.poll() is None:
            loader.kill()
            loader.wait()


def _acked_until(loader: subprocess.Popen[str], count: int) -> list[int]:
    """Reads the loader's lines until `count` writes are acknowledged."""
    assert loader.stdout is not None
    acked: list[int] = []
    while len(acked) < count:
        line = loader.stdout.readline()
        if not line:
            pytest.fail(f"the loader ended after {len(acked)} writes")
        report = json.loads(line)
        if "acked" in report:
            acked.append(report["acked"])
    return acked


def _rest(loader: subprocess.Popen[str]) -> list[dict[str, int]]:
    return pg_support.finished(loader, TIMEOUT_S)  # type: ignore[return-value]


def _assert_holds(url: str, acked: list[int], in_flight: int | None) -> None:
    """Every acknowledged key reads back; the one in flight may or may not
    be there; nothing else is; the counts agree."""
    with vantorel.open(url) as store:
        present = {int(key[1:]) for key in store.keys()}
        assert set(acked) <= present <= set(acked) | {in_flight}
        assert {k: store.get(f"k{k}") for k in present} == {k: f"v{k}".encode() for k in present}
        assert len(store) == store.count_keys() == store.count_unique_values() == len(present)
        pg_support.assert_sound(store)


def test_acknowledged_writes_outlive_a_server_crash(cluster) -> None:
    url = cluster.url("crash")
    vantorel.open(url).close()
    with _loading(url, "once") as loader:
        acked = _acked_until(loader, BEFORE_CRASH)
        cluster.stop("immediate")
        rest = _rest(loader)
    acked += [report["acked"] for report in rest if "acked" in report]
    failed = [report["failed"] for report in rest if "failed" in report]
    assert len(failed) == 1, rest
    cluster.start({})
    _assert_holds(url, acked, failed[0])


def test_writing_goes_on_through_a_promoted_standby(cluster) -> None:
    module = pg_support.cluster_module()
    standby = module.Cluster.standby_of(cluster)
    try:
        url = module.failover_url([cluster, standby], "failover")
        vantorel.open(url).close()
        with _loading(url, "retry") as loader:
            acked = _acked_until(loader, BEFORE_CRASH)
            # A fast stop sends the standby all the primary has written.
            cluster.stop("fast")
            standby.promote()
            rest = _rest(loader)
        acked += [report["acked"] for report in rest if "acked" in report]
        assert {"done": LOAD} in rest
        assert sorted(acked) == list(range(LOAD))
        _assert_holds(url, acked, None)
    finally:
        standby.destroy()
