"""PostgreSQL for the tests: the throwaway cluster of
scripts/pg_test_cluster.py (imported by path), store names of a test's
own, and URLs naming them."""

from __future__ import annotations

import hashlib
import importlib.util
import os
import secrets
import shutil
import sys
from pathlib import Path
from types import ModuleType

import pytest

_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "pg_test_cluster.py"

# A URL of a running server's database (without a store parameter) that
# the tests use instead of starting a cluster of their own.
URL_VARIABLE = "VANTOREL_TEST_PG_URL"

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
