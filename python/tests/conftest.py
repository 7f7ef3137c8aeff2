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
