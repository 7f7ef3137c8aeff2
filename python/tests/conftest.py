from __future__ import annotations

import os
import shutil
from collections.abc import Iterator
from pathlib import Path

import pg_support
import pytest
import server_process

import vantorel

# A test module that sets STORE_KINDS = BOTH_KINDS runs its tests of the
# `store` fixture on an embedded Store and on a RemoteStore served by a
# server of its own, holding both to one set of promises; ALL_KINDS adds an
# embedded Store in PostgreSQL (a store of the test's own in one cluster
# per session, or at VANTOREL_TEST_PG_URL).
BOTH_KINDS = ("embedded", "remote")
ALL_KINDS = (*BOTH_KINDS, "postgresql")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "embedded_only(reason): a promise a RemoteStore cannot keep, and why"
    )
    config.addinivalue_line(
        "markers",
        "rocksdb_only(reason): a promise of a store in a directory that a store in "
        "PostgreSQL cannot keep, and why",
    )


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    kinds = getattr(metafunc.module, "STORE_KINDS", None)
    # A module's LOCATION_KINDS: where the tests that open `db_path` themselves
    # (not the `store` fixture) run, "embedded" and "postgresql".
    locations = getattr(metafunc.module, "LOCATION_KINDS", None)
    if kinds and "store" in metafunc.fixturenames:
        metafunc.parametrize("store_kind", kinds)
    elif locations and "db_path" in metafunc.fixturenames:
        metafunc.parametrize("store_kind", locations)


@pytest.fixture(scope="session")
def pg_url() -> Iterator[str]:
    """The URL of a PostgreSQL database for the session's stores (no store
    parameter): VANTOREL_TEST_PG_URL, or a throwaway cluster's."""
    given = pg_support.given_url()
    if given is not None:
        pg_support.require_backend(given)
        yield given
        return
    pg_support.require_postgres()
    cluster_class = pg_support.cluster_module().Cluster
    with cluster_class.started(settings=pg_support.SESSION_SETTINGS) as cluster:
        pg_support.require_backend(cluster.url())
        yield cluster.url()


@pytest.fixture
def pg_store_name(request: pytest.FixtureRequest) -> str:
    """A store name of this test's own."""
    return pg_support.store_name(request.node.nodeid)


@pytest.fixture
def pg_store_url(pg_url: str, pg_store_name: str) -> str:
    """The URL of a store of this test's own in the session's database."""
    return pg_support.with_store(pg_url, pg_store_name)


@pytest.fixture
def db_path(tmp_path: Path, store_kind: str, request: pytest.FixtureRequest) -> str:
    """Where the test's store lives: a directory, or for the "postgresql"
    kind a URL, so that a test reopening its store does so on either."""
    if store_kind == "postgresql":
        only = request.node.get_closest_marker("rocksdb_only")
        if only is not None:
            pytest.skip(f"RocksDB only: {only.args[0]}")
        return str(request.getfixturevalue("pg_store_url"))
    return str(tmp_path / "db")


@pytest.fixture
def store_kind() -> str:
    return "embedded"


@pytest.fixture
def store(
    store_kind: str, db_path: str, tmp_path: Path, request: pytest.FixtureRequest
) -> Iterator[vantorel.Store | vantorel.RemoteStore]:
    if store_kind in ("embedded", "postgresql"):
        with vantorel.open(db_path) as opened:
            yield opened
        return
    only = request.node.get_closest_marker("embedded_only")
    if only is not None:
        pytest.skip(f"embedded only: {only.args[0]}")
    server_process.require_server()
    # Checkpoints may go anywhere under the test's directory, as locally.
    with server_process.serving(db_path, "--checkpoint-dir", str(tmp_path)) as server:
        with vantorel.connect(server_process.address(server)) as remote:
            yield remote


@pytest.fixture
def closed_store(db_path: str) -> vantorel.Store:
    opened = vantorel.open(db_path)
    opened.close()
    return opened


@pytest.fixture(scope="session")
def big_store_template(tmp_path_factory: pytest.TempPathFactory) -> str:
    """A closed store big enough that its long calls (verify, sweep, prune,
    eviction, compaction) are still running when a signal sent as they
    start arrives: 30,000 objects of 1 kB, half of them orphans."""
    path = str(tmp_path_factory.mktemp("big") / "db")
    options = vantorel.Options()
    options.enable_gc = False
    with vantorel.open(path, options) as store:
        store.put_many((f"k{i}", os.urandom(1000)) for i in range(30_000))
        store.put_many((f"k{i}", b"shared") for i in range(0, 30_000, 2))
    return path


@pytest.fixture
def big_store(big_store_template: str, tmp_path: Path) -> str:
    """A copy of the big store of its own."""
    path = str(tmp_path / "big")
    shutil.copytree(big_store_template, path)
    return path


@pytest.fixture
def server(tmp_path: Path):
    """A store server on a Unix socket in tmp_path; the factory takes the
    server's options. Every server started is stopped at the end."""
    from server_support import ServerProcess

    started: list[ServerProcess] = []

    def start(*options: str, env: dict[str, str] | None = None) -> ServerProcess:
        process = ServerProcess(tmp_path / f"db{len(started)}", *options, env=env)
        started.append(process)
        return process

    yield start
    for process in started:
        process.kill()
        process.close_pipes()
