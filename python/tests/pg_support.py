"""PostgreSQL for the tests: the throwaway cluster of
scripts/pg_test_cluster.py (imported by path), store names of a test's
own, and URLs naming them."""

from __future__ import annotations

import contextlib
import hashlib
import importlib.util
import json
import os
import secrets
import shutil
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from types import ModuleType

import pytest

_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "pg_test_cluster.py"

# A URL of a running server's database (without a store parameter) that
# the tests use instead of starting a cluster of their own.
URL_VARIABLE = "VANTOREL_TEST_PG_URL"

# The session cluster's settings: a transaction takes an advisory lock per
# record it locks, and the suites write batches of 50,000 keys in one,
# past the default lock table (64 locks a connection, shared).
SESSION_SETTINGS = {"max_locks_per_transaction": "1024"}

# Sets the stores of one run apart from an earlier run's on a server given
# by URL_VARIABLE, which keeps them.
_RUN = secrets.token_hex(4)


def cluster_module() -> ModuleType:
    """scripts/pg_test_cluster.py, imported once."""
    loaded = sys.modules.get("pg_test_cluster")
    if loaded is not None:
        return loaded
    spec = importlib.util.spec_from_file_location("pg_test_cluster", _SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["pg_test_cluster"] = module
    spec.loader.exec_module(module)
    return module


def require_postgres() -> None:
    """Skips a test that starts a cluster where PostgreSQL is missing."""
    initdb = cluster_module().BIN / "initdb"
    if not initdb.exists() and shutil.which("initdb") is None:
        pytest.skip(f"PostgreSQL is not installed ({initdb} is missing)")


def store_name(node_id: str) -> str:
    """A store name of the test `node_id`'s own, short enough for any
    PostgreSQL identifier (63 bytes) the backend makes of it."""
    digest = hashlib.sha256(f"{_RUN}:{node_id}".encode()).hexdigest()
    return f"t{digest[:30]}"


def with_store(url: str, name: str) -> str:
    """`url` naming the store `name`."""
    return url + ("&" if "?" in url else "?") + f"store={name}"


def given_url() -> str | None:
    return os.environ.get(URL_VARIABLE) or None


def require_backend(url: str, password: str | None = None) -> None:
    """Skips when this build's engine has no PostgreSQL backend: it answers
    that it is not built, or takes the URL for a directory."""
    import vantorel

    probe = url
    if password is not None:
        probe = url.replace("postgresql:///", f"postgresql://vantorel:{password}@/", 1)
    try:
        vantorel.open(with_store(probe, "probe"), read_only=False).close()
    except vantorel.VantorelError as error:
        text = str(error)
        if "backend is not built" in text or "mkdir" in text:
            pytest.skip(f"this build's engine has no PostgreSQL backend: {type(error).__name__}")
        raise


WORKERS = Path(__file__).with_name("pg_workers.py")


def worker(role: str, url: str, *args: object) -> subprocess.Popen[str]:
    """A pg_workers.py child; its output is JSON lines."""
    return subprocess.Popen(
        [sys.executable, str(WORKERS), role, url, *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finished(process: subprocess.Popen[str], timeout: float) -> list[object]:
    """The JSON lines of a worker that exits 0 within `timeout` seconds;
    killed and failed otherwise."""
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"worker still running after {timeout} s; stderr: {err[-2000:]}")
    assert process.returncode == 0, err[-2000:]
    return [json.loads(line) for line in out.splitlines()]


def psql(url: str, sql: str) -> str:
    """One query's unaligned result on the database of `url` (no store
    parameter)."""
    done = subprocess.run(
        [str(cluster_module().BIN / "psql"), url, "-v", "ON_ERROR_STOP=1", "-Atc", sql],
        capture_output=True, text=True, timeout=60, check=True,
    )
    return done.stdout.strip()


# Every table of the database, EXCLUSIVE: reads go on, every write and
# locking read waits until the holder commits.
_LOCK_ALL_TABLES = """BEGIN;
DO $$DECLARE t record; BEGIN
  FOR t IN SELECT schemaname, tablename FROM pg_tables
           WHERE schemaname NOT IN ('pg_catalog', 'information_schema') LOOP
    EXECUTE format('LOCK TABLE %I.%I IN EXCLUSIVE MODE', t.schemaname, t.tablename);
  END LOOP;
END$$;
\\echo locked
"""


@contextlib.contextmanager
def writes_held(url: str) -> Iterator[None]:
    """Holds every write to the database of `url` (no store parameter)
    until the block ends, so that writers started inside it all queue at
    once and then race."""
    with subprocess.Popen(
        [str(cluster_module().BIN / "psql"), url, "-q", "-v", "ON_ERROR_STOP=1"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    ) as holder:
        assert holder.stdin is not None and holder.stdout is not None
        try:
            holder.stdin.write(_LOCK_ALL_TABLES)
            holder.stdin.flush()
            assert holder.stdout.readline().strip() == "locked"
            yield
            holder.stdin.write("COMMIT;\n\\q\n")
            holder.stdin.flush()
            holder.wait(timeout=60)
        finally:
            if holder.poll() is None:
                holder.kill()


def wait_for_lock_waiters(url: str, count: int, timeout: float = 60.0) -> None:
    """Returns once `count` sessions wait on a lock in the database of `url`."""
    deadline = time.monotonic() + timeout
    query = ("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
             "AND datname = current_database()")
    while int(psql(url, query)) < count:
        if time.monotonic() > deadline:
            pytest.fail(f"fewer than {count} writers came to wait on the held tables")
        time.sleep(0.05)


def assert_sound(store: object) -> None:
    """verify(deep=True) finds no problem: every reference count equals the
    keys naming its object, every value its digest."""
    report = store.verify(deep=True)  # type: ignore[attr-defined]
    assert (report["problems"], report["problem_counts"]) == ([], {}), report
