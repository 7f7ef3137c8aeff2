"""The `vantorel` command line, run as a subprocess on real stores."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from store_invariants import read_families, write_raw

import vantorel


def run(*args: str, stdin: bytes = b"") -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "vantorel", *args], input=stdin, capture_output=True, timeout=60
    )


@pytest.fixture
def db(tmp_path: Path) -> str:
    """A closed store holding a and b (one value) and c."""
    path = str(tmp_path / "db")
    with vantorel.open(path) as store:
        store.put("a", "shared")
        store.put("b", "shared")
        store.put("c", "other")
    return path


def test_console_script_is_installed(db: str) -> None:
    script = shutil.which("vantorel")
    assert script is not None
    result = subprocess.run([script, "ls", db], capture_output=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, b"a\nb\nc\n")


# Arguments after the store path, expected stdout (bytes, or a function of
# the parsed JSON that must hold).
SUCCESSES = {
    "stats": (["stats", "--json"], lambda r: (r["total_keys"], r["tracked_bytes"]) == (3, 11)),
    "stats-text": (["stats"], lambda out: b"total_keys            3\n" in out),
    "ls": (["ls", "--json"], lambda r: r == ["a", "b", "c"]),
    "ls-prefix-limit": (["ls", "--prefix", "b", "--limit", "1"], b"b\n"),
    "get": (["get", "a"], b"shared"),
    "verify": (["verify", "--deep", "--json"], lambda r: r["problems"] == [] and r["keys_checked"] == 3),
    "verify-text": (["verify"], lambda out: out.endswith(b"\nok\n")),
    "sweep": (["sweep"], b"removed 0 objects\n"),
    "sweep-keys": (["sweep", "--keys"], b"removed 0 objects\nremoved 0 keys\n"),
    "compact": (["compact"], lambda out: out.startswith(b"compacted: ") and out.endswith(b" bytes on disk\n")),
    "prune": (["prune", "--max-age", "3600", "--max-idle", "3600"], b"removed 0 objects\n"),
    "evict-target": (["evict", "--target", "6"], b"evicted 1 objects: 11 -> 5 bytes\n"),
    "evict-limit": (["evict", "--limit", "10", "--ratio", "0.1"], b"evicted 2 objects: 11 -> 0 bytes\n"),
}


@pytest.mark.parametrize(("args", "expected"), SUCCESSES.values(), ids=SUCCESSES.keys())
def test_command_succeeds(db: str, args: list[str], expected) -> None:
    result = run(args[0], db, *args[1:])
    assert (result.returncode, result.stderr) == (0, b"")
    if isinstance(expected, bytes):
        assert result.stdout == expected
    else:
        assert expected(json.loads(result.stdout) if "--json" in args else result.stdout)


def test_put_get_rm_round_trip(db: str, tmp_path: Path) -> None:
    (tmp_path / "value").write_bytes(b"\x00from a file\xff")
    assert run("put", db, "f", str(tmp_path / "value")).returncode == 0
    assert run("put", db, "s", stdin=b"from stdin").returncode == 0
    assert run("get", db, "f", "-o", str(tmp_path / "out")).returncode == 0
    assert (tmp_path / "out").read_bytes() == b"\x00from a file\xff"
    assert run("get", db, "s").stdout == b"from stdin"
    assert run("rm", db, "s").returncode == 0
    assert json.loads(run("ls", db, "--json").stdout) == ["a", "b", "c", "f"]


def test_ingest_stores_one_key_per_file(tmp_path: Path) -> None:
    for folder in ("alpha", "beta"):
        (tmp_path / "tree" / folder).mkdir(parents=True)
        (tmp_path / "tree" / folder / "LICENSE").write_bytes(b"same text\n")
    (tmp_path / "tree" / "dangling").symlink_to(tmp_path / "missing")
    db = str(tmp_path / "new-db")
    result = run("ingest", db, str(tmp_path / "tree"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines() == [
        "ingested 2 files (20 bytes); store holds 2 keys, 1 distinct values",
        "skipped 1 broken symlink",
    ]
    with vantorel.open(db) as store:
        assert store.get(str(tmp_path / "tree" / "beta" / "LICENSE")) == b"same text\n"


def test_checkpoint_opens_with_the_same_keys(db: str, tmp_path: Path) -> None:
    result = run("checkpoint", db, str(tmp_path / "copy"))
    assert result.returncode == 0, result.stderr
    assert run("ls", str(tmp_path / "copy")).stdout == b"a\nb\nc\n"
    assert run("checkpoint", db, str(tmp_path / "copy")).returncode == 1


def test_ls_lists_keys_that_are_not_utf8(db: str) -> None:
    with vantorel.open(db) as store:
        store.put(b"\xffz", b"binary key")
    assert run("ls", db).stdout == b"a\nb\nc\n\xffz\n"
    listed = json.loads(run("ls", db, "--json").stdout)
    assert run("get", db, listed[-1]).stdout == b"binary key"


def test_reading_commands_work_beside_a_writer(db: str, tmp_path: Path) -> None:
    with vantorel.open(db) as writer:
        writer.put("d", b"4")
        writer.flush()
        assert run("ls", db).stdout == b"a\nb\nc\nd\n"
        assert run("get", db, "d").stdout == b"4"
        assert run("verify", db).returncode == 0
        # Taken from a reader, the copy still holds the writer's unflushed log.
        assert run("checkpoint", db, str(tmp_path / "copy")).returncode == 0
    assert run("get", str(tmp_path / "copy"), "d").stdout == b"4"


def test_a_cache_evicted_to_nothing_shrinks_to_nothing(db: str) -> None:
    assert run("evict", db, "--target", "0").returncode == 0
    assert run("ls", db).stdout == b""
    result = run("sweep", db, "--keys", "--compact")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines()[:2] == ["removed 0 objects", "removed 3 keys"]
    assert json.loads(run("stats", db, "--json").stdout)["total_keys"] == 0


def test_verify_exits_1_on_a_damaged_store(db: str) -> None:
    oid = read_families(db)["vantorel_user_kv"][b"a"]
    write_raw(db, "vantorel_refcount", oid, (5).to_bytes(8, "little"))
    result = run("verify", db, "--json")
    assert result.returncode == 1
    assert json.loads(result.stdout)["problem_counts"] == {"count_mismatch": 1}


ERRORS = {
    "missing-store": (["stats", "{tmp}/absent"], "vantorel: no vantorel store at {tmp}/absent"),
    "get-missing-key": (["get", "{db}", "nope"], "vantorel: key not found: nope"),
    "rm-missing-key": (["rm", "{db}", "nope"], "vantorel: key not found: nope"),
    "store-in-use": (
        ["rm", "{db}", "a"],
        "vantorel: store in use: {db} is open for writing in another process",
    ),
}


@pytest.mark.parametrize(("args", "message"), ERRORS.values(), ids=ERRORS.keys())
def test_errors_are_one_stderr_line_and_exit_1(
    request: pytest.FixtureRequest, db: str, tmp_path: Path, args: list[str], message: str
) -> None:
    def fill(text: str) -> str:
        return text.format(db=db, tmp=tmp_path)

    holder = vantorel.open(db) if request.node.callspec.id == "store-in-use" else None
    try:
        result = run(*map(fill, args))
    finally:
        if holder is not None:
            holder.close()
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == fill(message) + "\n"
    assert not (tmp_path / "absent").exists()


COMMANDS = [
    "stats", "ls", "get", "put", "rm", "ingest", "verify", "checkpoint", "sweep", "prune", "evict",
    "compact",
]


@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_has_help(command: str) -> None:
    result = run(command, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith(f"usage: vantorel {command} ".encode())


@pytest.mark.parametrize(
    "args", [[], ["frobnicate"], ["evict", "db"], ["ls", "db", "--limit", "-1"]],
    ids=["no-command", "unknown-command", "evict-without-target", "negative-limit"],
)
def test_usage_errors_exit_2(args: list[str]) -> None:
    result = run(*args)
    assert result.returncode == 2
    assert result.stderr.startswith(b"usage: vantorel")
