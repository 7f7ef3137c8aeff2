from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

import pytest

import vantorel


@pytest.fixture
def db_path(tmp_path: Path) -> str:
    return str(tmp_path / "db")


@pytest.fixture
def store(db_path: str) -> Iterator[vantorel.Store]:
    with vantorel.open(db_path) as opened:
        yield opened


@pytest.fixture
def closed_store(db_path: str) -> vantorel.Store:
    opened = vantorel.open(db_path)
    opened.close()
    return opened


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
