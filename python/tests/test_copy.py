"""vantorel.copy and `vantorel copy SRC DEST`: a store copied record for
record between directories and PostgreSQL, and the refusals that change
nothing."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest
from store_invariants import read_families, violations

import vantorel

def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "vantorel", *args], capture_output=True, timeout=120
    )


def write_source(path: str) -> None:
    """Shared objects (through normalization too), expiring and expired
    keys, an orphan (a delete without gc) and keys whose objects eviction
    removed."""
    options = vantorel.Options()
    options.enable_gc = False
    options.normalization_mode = vantorel.NormalizationMode.WHITESPACE
    with vantorel.open(path, options) as store:
        store.put_many((f"old/{i}", os.urandom(300)) for i in range(5))
        store.evict_lru(0)  # the five are gone; their keys stay
        store.put("shared/1", "one  value")
        store.put("shared/2", "one value")
        store.put("expiring", "for a minute", ttl=60)
        store.put("orphaned", "nobody's")
        store.delete("orphaned")


def test_round_trip_through_postgres_keeps_every_record(
    tmp_path: Path, pg_store_url: str
) -> None:
    source = str(tmp_path / "source")
    write_source(source)
    middle = pg_store_url
    back = str(tmp_path / "back")
    there = vantorel.copy(source, middle)
    again = vantorel.copy(middle, back)
    assert there == again
    assert there["keys_copied"] == 8
    assert read_families(back) == read_families(source)
    # The keys eviction left are the only findings, in both.
    assert violations(back, gc=False) == violations(source, gc=False)
    assert len(violations(source, gc=False)) == 5
    for copy in (middle, back):
        with vantorel.open(copy, read_only=True) as store:
            report = store.verify(deep=True)
        assert report["problem_counts"] == {}, copy
        assert report["dangling_keys"] == 5, copy


def test_cli_copies_and_prints_one_line(tmp_path: Path) -> None:
    source = str(tmp_path / "source")
    write_source(source)
    records = sum(len(family) for family in read_families(source).values())
    result = run("copy", source, str(tmp_path / "copy"))
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == f"copied {records:,} records (8 keys)\n".encode()
    assert read_families(tmp_path / "copy") == read_families(source)


@pytest.fixture
def source(tmp_path: Path) -> str:
    path = str(tmp_path / "source")
    with vantorel.open(path) as store:
        store.put("a", "1")
    return path


# The source and destination each refusal is given, from the fixture's store,
# another store and a path that holds none; what it says on stderr after
# "vantorel: ".
REFUSALS = {
    "missing-source": (("missing", "other"), "NotFound: no vantorel store at {0}"),
    "same-directory": (
        ("store", "store/"),
        "Invalid argument: source and destination are the same store: {0}",
    ),
    "not-empty": (("store", "other"), "Invalid argument: destination store is not empty: {1}"),
}


@pytest.mark.parametrize(("names", "message"), REFUSALS.values(), ids=REFUSALS.keys())
def test_cli_refusals_change_nothing(tmp_path: Path, source: str, names, message) -> None:
    other = str(tmp_path / "other")
    with vantorel.open(other) as store:
        store.put("b", "2")
    paths = {
        "store": source,
        "store/": source + "/",
        "other": other,
        "missing": str(tmp_path / "missing"),
    }
    src, dest = (paths[name] for name in names)
    before = {path: read_families(path) for path in (source, other)}
    result = run("copy", src, dest)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"vantorel: {message.format(src, dest)}\n"
    assert {path: read_families(path) for path in before} == before
    assert not os.path.exists(paths["missing"])


def test_refusal_shows_no_password(source: str, pg_store_url: str) -> None:
    # The test cluster trusts its socket: the password is carried, not checked.
    full = pg_store_url + "&password=hunter2"
    with vantorel.open(full) as store:
        store.put("there", "already")
    with pytest.raises(vantorel.InvalidArgumentError) as refused:
        vantorel.copy(source, full)
    assert "destination store is not empty" in str(refused.value)
    assert "hunter2" not in str(refused.value)


@pytest.mark.parametrize("position", ["source", "destination"])
def test_cli_refuses_a_url_carrying_a_password(source: str, position: str) -> None:
    # The process list shows a command's arguments to every user.
    url = "postgresql://app:hunter2@db.invalid/vantorel?store=s"
    result = run("copy", *((url, source) if position == "source" else (source, url)))
    assert (result.returncode, result.stdout) == (2, b"")
    assert b"carries a password" in result.stderr
    assert b"hunter2" not in result.stderr


def test_cli_copy_usage_error() -> None:
    result = run("copy", "only-one")
    assert result.returncode == 2
    assert b"DEST" in result.stderr
