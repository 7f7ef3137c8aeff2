"""The `vantorel` command line, run as a subprocess on real stores."""

from __future__ import annotations

import datetime
import fcntl
import json
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest
from interrupted_child import interrupt_when_ready
from store_invariants import read_families, write_raw

import vantorel
from vantorel.cli import _argtypes as argtypes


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
    "health": (["health", "--json"], lambda r: (r["total_keys"], r["expired_keys"]) == (3, 0)),
    "health-text": (["health"], lambda out: out.startswith(b"total_keys            3\n")),
    "ls": (["ls", "--json"], lambda r: r == ["a", "b", "c"]),
    "ls-prefix-limit": (["ls", "--prefix", "b", "--limit", "1"], b"b\n"),
    "get": (["get", "a"], b"shared"),
    "verify": (["verify", "--deep", "--json"], lambda r: r["problems"] == [] and r["keys_checked"] == 3),
    "verify-text": (["verify"], lambda out: out.endswith(b"\nok\n")),
    "sweep": (["sweep"], b"removed 0 expired keys\nremoved 0 objects\n"),
    "sweep-keys": (
        ["sweep", "--keys"],
        b"removed 0 expired keys\nremoved 0 objects\nremoved 0 keys\n",
    ),
    "compact": (["compact"], lambda out: out.startswith(b"compacted: ") and out.endswith(b" bytes on disk\n")),
    "compact-json": (["compact", "--json"], lambda r: set(r) == {"disk_bytes_before", "disk_bytes_after"}),
    "sweep-keys-json": (
        ["sweep", "--keys", "--json"],
        lambda r: r == {"expired_keys": 0, "removed": 0, "removed_keys": 0},
    ),
    "prune": (["prune", "--max-age", "3600", "--max-idle", "3600"], b"removed 0 objects\n"),
    "evict-target": (["evict", "--target", "6"], b"evicted 1 objects: 11 -> 5 bytes\n"),
    "evict-limit": (["evict", "--limit", "10", "--ratio", "0.1"], b"evicted 2 objects: 11 -> 0 bytes\n"),
    "evict-size-unit": (["evict", "--target", "0.006kB"], b"evicted 1 objects: 11 -> 5 bytes\n"),
    "sweep-json": (["sweep", "--json"], lambda r: r == {"expired_keys": 0, "removed": 0}),
    "prune-json": (["prune", "--max-age", "3600", "--json"], lambda r: r == {"removed": 0}),
    "evict-json": (
        ["evict", "--json", "--limit", "1KiB"],
        lambda r: r == {"evicted": 0, "bytes_before": 11, "bytes_after": 11},
    ),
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


def test_put_with_ttl_gives_the_key_an_expiry(db: str) -> None:
    before = time.time()
    assert run("put", db, "t", "--ttl", "90.5", stdin=b"brief").returncode == 0
    with vantorel.open(db) as store:
        assert before + 90.5 <= store.expire_time("t") <= time.time() + 90.5
        assert store.get("t") == b"brief"


@pytest.fixture
def expiring_db(db: str) -> str:
    """The store of `db`, where a expires in 2100 and "gone" has expired."""
    with vantorel.open(db) as store:
        store.touch("a", expire_at=4_102_444_800)
        store.put("gone", b"expired", expire_at=1_000_000_000)
    return db


# Arguments after the store path, and the expected stdout (parsed with --json).
EXPIRY_OUTPUTS = {
    "ls-long": (
        ["ls", "--long"],
        b"           6  2100-01-01T00:00:00Z  a\n"
        b"           6  -                     b\n"
        b"           5  -                     c\n",
    ),
    "ls-long-json": (
        ["ls", "-l", "--json", "--limit", "2"],
        [
            {"key": "a", "size": 6, "expires": "2100-01-01T00:00:00Z"},
            {"key": "b", "size": 6, "expires": None},
        ],
    ),
    # The object only the expired key named goes with it, and counts.
    "sweep": (["sweep"], b"removed 1 expired keys\nremoved 1 objects\n"),
    "sweep-json": (["sweep", "--json"], {"expired_keys": 1, "removed": 1}),
}


@pytest.mark.parametrize(("args", "expected"), EXPIRY_OUTPUTS.values(), ids=EXPIRY_OUTPUTS.keys())
def test_commands_show_expiries(expiring_db: str, args: list[str], expected) -> None:
    result = run(args[0], expiring_db, *args[1:])
    assert (result.returncode, result.stderr) == (0, b"")
    assert (json.loads(result.stdout) if "--json" in args else result.stdout) == expected


def test_ls_long_shows_expiries_past_the_year_9999(db: str) -> None:
    with vantorel.open(db) as store:
        store.touch("a", expire_at=datetime.datetime.max.replace(tzinfo=datetime.timezone.utc))
    # The longest time to live the command line takes.
    assert run("put", db, "c", "--ttl", "9223372036854", stdin=b"other").returncode == 0
    result = run("ls", db, "--long", "--json")
    assert (result.returncode, result.stderr) == (0, b"")
    expiries = [entry["expires"] for entry in json.loads(result.stdout)]
    # expire_time is in float seconds, which round datetime.max's last
    # microsecond up to the next second.
    assert expiries[:2] == ["10000-01-01T00:00:00Z", None]
    assert re.fullmatch(r"29\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", expiries[2])


def test_sweep_leaves_no_expired_key_behind(expiring_db: str) -> None:
    assert run("sweep", expiring_db).returncode == 0
    assert json.loads(run("stats", expiring_db, "--json").stdout)["total_keys"] == 3


def test_ingest_stores_one_key_per_file(tmp_path: Path) -> None:
    for folder in ("alpha", "beta"):
        (tmp_path / "tree" / folder).mkdir(parents=True)
        (tmp_path / "tree" / folder / "LICENSE").write_bytes(b"same text\n")
    (tmp_path / "tree" / "dangling").symlink_to(tmp_path / "missing")
    db = str(tmp_path / "new-db")
    result = run("ingest", db, str(tmp_path / "tree"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines() == [
        "ingested 2 files (20 bytes): 2 new, 0 unchanged, 0 changed; "
        "store holds 2 keys, 1 distinct values",
        "skipped 1 symbolic link",
    ]
    with vantorel.open(db) as store:
        assert store.get(str(tmp_path / "tree" / "beta" / "LICENSE")) == b"same text\n"


def test_ingest_reports_figures_as_json(tmp_path: Path) -> None:
    (tmp_path / "tree").mkdir()
    for name in ("one", "two"):
        (tmp_path / "tree" / name).write_bytes(b"same")
    result = run("ingest", "--json", str(tmp_path / "db"), str(tmp_path / "tree"))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "files": 2, "bytes": 8, "new": 2, "unchanged": 0, "changed": 0,
        "keys": 2, "distinct_values": 1, "skipped": {}
    }


def test_ingest_again_reports_new_unchanged_and_changed_files(tmp_path: Path) -> None:
    tree = tmp_path / "tree"
    tree.mkdir()
    for name in ("kept", "edited"):
        (tree / name).write_bytes(b"first")
    db = str(tmp_path / "db")
    assert run("ingest", db, str(tree)).returncode == 0
    (tree / "edited").write_bytes(b"second")
    (tree / "added").write_bytes(b"third")
    result = run("ingest", "--json", db, str(tree))
    figures = json.loads(result.stdout)
    assert (figures["new"], figures["unchanged"], figures["changed"]) == (1, 1, 1)


def test_ingest_skips_symbolic_links_unless_asked(tmp_path: Path) -> None:
    tree = tmp_path / "tree"
    (tree / "pkg").mkdir(parents=True)
    (tree / "pkg" / "file").write_bytes(b"data")
    (tree / "alias").symlink_to(tree / "pkg")
    (tree / "link").symlink_to(tree / "pkg" / "file")
    for flags, files in (([], 1), (["--follow-symlinks"], 3)):
        db = str(tmp_path / f"db{files}")
        result = run("ingest", "--json", *flags, db, str(tree))
        assert json.loads(result.stdout)["files"] == files, result.stderr


def test_ingest_keys_do_not_depend_on_how_the_root_is_spelled(tmp_path: Path) -> None:
    (tmp_path / "trees" / "v3" / "pkg").mkdir(parents=True)
    (tmp_path / "trees" / "v3" / "pkg" / "file").write_bytes(b"data")
    listings = []
    for spelling in ("trees/v3", "./trees/v3/", "trees//v3"):
        db = str(tmp_path / "db")
        shutil.rmtree(db, ignore_errors=True)
        ingest = subprocess.run(
            [sys.executable, "-m", "vantorel", "ingest", db, spelling],
            cwd=tmp_path, capture_output=True, timeout=60,
        )
        assert ingest.returncode == 0, ingest.stderr
        listings.append(run("ls", db).stdout)
    assert listings == [b"trees/v3/pkg/file\n"] * 3


def test_ingest_of_a_missing_path_fails_and_creates_nothing(tmp_path: Path) -> None:
    db = tmp_path / "db"
    result = run("ingest", str(db), str(tmp_path / "absent"))
    assert result.returncode == 1
    assert result.stderr == f"vantorel: no such file or directory: {tmp_path / 'absent'}\n".encode()
    assert not db.exists()


def test_rm_removes_several_keys_and_a_prefix(db: str) -> None:
    with vantorel.open(db) as store:
        store.put("pre/1", "x")
        store.put("pre/2", "y")
    assert run("rm", db, "a", "b", "--prefix", "pre/").returncode == 0
    assert run("ls", db).stdout == b"c\n"
    result = run("rm", db, "missing", "c")
    assert (result.returncode, result.stderr) == (1, b"vantorel: key not found: missing\n")
    assert run("ls", db).stdout == b""


def test_long_commands_show_progress_on_a_terminal(big_store: str) -> None:
    controller, terminal = pty.openpty()
    # A terminal of no width would show bars cut to nothing.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    process = subprocess.Popen(
        [sys.executable, "-m", "vantorel", "verify", "--deep", big_store],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal,
    )
    os.close(terminal)
    shown = b""
    try:
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the other end closed: the command is done
                break
            if not chunk:
                break
            shown += chunk
        process.wait(timeout=120)
    finally:
        process.kill()
        process.wait()
        os.close(controller)
    assert process.returncode == 0
    assert b"verify: " in shown and b"steps" in shown


# Runs the command line with a pause where the test presses Ctrl-C: in the
# Nth read of a file, or just after the Nth batch is written. The pause
# waits on the interpreter's signal wake-up pipe, so a Ctrl-C sent before
# it begins is not missed.
PAUSED_CLI = """
import os, select, signal, sys
import vantorel
from vantorel import _tree
from vantorel.cli import main

woken, wake = os.pipe()
os.set_blocking(wake, False)
signal.set_wakeup_fd(wake)
where, nth = sys.argv[1], int(sys.argv[2])

def pausing(function, before):
    calls = 0
    def call(*args):
        nonlocal calls
        calls += 1
        if before and calls == nth:
            print("paused", file=sys.stderr, flush=True)
            select.select([woken], [], [])
        result = function(*args)
        if not before and calls == nth:
            print("paused", file=sys.stderr, flush=True)
            select.select([woken], [], [])
        return result
    return call

if where == "reading":
    _tree.read_file = pausing(_tree.read_file, before=True)
else:
    vantorel.Store.put_many = pausing(vantorel.Store.put_many, before=False)
sys.exit(main(sys.argv[3:]))
"""


@pytest.mark.parametrize(
    ("where", "nth", "stored"),
    [("reading", 300, 256), ("writing", 2, 512)],
    ids=["while reading files", "while writing a batch"],
)
def test_ctrl_c_during_ingest_reports_the_files_stored(
    tmp_path: Path, where: str, nth: int, stored: int
) -> None:
    # 600 files: batches of 256, 256 and 88. Ctrl-C while reading drops the
    # batch being read; while writing, it is held off until the batch is
    # stored and counted.
    tree = tmp_path / "tree"
    tree.mkdir()
    for i in range(600):
        (tree / f"f{i:03}").write_bytes(b"%d" % i)
    db = str(tmp_path / "db")
    status, stdout, stderr = interrupt_when_ready(
        ["-c", PAUSED_CLI, where, str(nth), "ingest", db, str(tree)], b"paused\n"
    )
    assert (status, stdout) == (130, b"")
    assert stderr == f"vantorel: ingest interrupted: {stored} files stored\n".encode()
    with vantorel.open(db) as store:
        assert store.count_keys() == stored


# Runs the command line with one Store method wrapped: a long call says
# "ready" on stderr once under way (its progress callback), any other call
# says it and waits for the signal before it runs.
SIGNALLED_CLI = """
import os, select, signal, sys
import vantorel
from vantorel.cli import main

woken, wake = os.pipe()
os.set_blocking(wake, False)
signal.set_wakeup_fd(wake)
method = sys.argv[1]
original = getattr(vantorel.Store, method)

def ready():
    print("ready", file=sys.stderr, flush=True)

def wrapped(self, *args, **kwargs):
    if "progress" not in kwargs:
        ready()
        select.select([woken], [], [])
        return original(self, *args, **kwargs)
    shown, said = kwargs["progress"], []
    def progress(steps):
        if not said:
            said.append(steps)
            ready()
        shown(steps)
    return original(self, *args, progress=progress, **{k: v for k, v in kwargs.items() if k != "progress"})

setattr(vantorel.Store, method, wrapped)
sys.exit(main(sys.argv[2:]))
"""

CTRL_C = {
    "verify": ("verify", ["verify", "--deep"], r"verify interrupted: checked \d+ keys, \d+ objects"),
    "sweep": (
        "sweep",
        ["sweep", "--keys"],
        r"sweep interrupted: removed 0 expired keys, \d+ objects",
    ),
    "compact": ("compact", ["compact"], "compact interrupted: the families done so far are compacted"),
    "evict": ("evict_lru", ["evict", "--target", "0"], r"evict interrupted: evicted \d+ objects"),
    "prune": ("prune", ["prune", "--max-age", "1"], r"prune interrupted: removed \d+ objects"),
    "ls-long": ("expire_time", ["ls", "--long"], "ls interrupted"),
    "stats": ("get_health", ["stats"], "stats interrupted"),
    "put": ("put", ["put", "--ttl", "60"], "put interrupted"),
}


@pytest.mark.parametrize(("method", "args", "message"), CTRL_C.values(), ids=CTRL_C.keys())
def test_ctrl_c_says_what_was_interrupted_and_done(
    big_store: str, method: str, args: list[str], message: str
) -> None:
    if method == "put":
        args = [*args, big_store, "new-key", os.devnull]
    else:
        args = [args[0], big_store, *args[1:]]
    status, _, stderr = interrupt_when_ready(["-c", SIGNALLED_CLI, method, *args], b"ready\n")
    assert status == 130, stderr
    assert re.fullmatch(f"vantorel: {message}\n", stderr.decode()), stderr
    with vantorel.open(big_store, read_only=True) as store:
        assert store.verify()["problems"] == []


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


def test_reading_commands_work_beside_a_writer(db: str) -> None:
    with vantorel.open(db) as writer:
        writer.put("d", b"4")
        writer.flush()
        assert run("ls", db).stdout == b"a\nb\nc\nd\n"
        assert run("get", db, "d").stdout == b"4"
        assert run("verify", db).returncode == 0


def test_checkpoint_beside_a_writer_says_where_to_take_it(db: str, tmp_path: Path) -> None:
    copy = tmp_path / "copy"
    with vantorel.open(db) as writer:
        writer.put("d", b"4")
        refused = run("checkpoint", db, str(copy))
        assert (refused.returncode, refused.stdout) == (1, b"")
        assert refused.stderr.decode() == (
            f"vantorel: store in use: {db} is open for writing by process {os.getpid()}; "
            "take the checkpoint in that process (Store.checkpoint), or here once it has "
            "closed the store\n"
        )
        assert not copy.exists()
    # Once the writer has closed, the copy is whole.
    assert run("checkpoint", db, str(copy)).returncode == 0
    assert run("ls", str(copy)).stdout == b"a\nb\nc\nd\n"
    assert run("get", str(copy), "d").stdout == b"4"


def test_checkpoint_leaves_a_staging_path_it_did_not_make(db: str, tmp_path: Path) -> None:
    (tmp_path / "mine").mkdir()
    (tmp_path / "mine" / "notes.txt").write_text("mine")
    (tmp_path / "copy.tmp").symlink_to(tmp_path / "mine")
    result = run("checkpoint", db, str(tmp_path / "copy"))
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == (
        f"vantorel: Invalid argument: checkpoint staging path exists: {tmp_path}/copy.tmp "
        "(the copy is staged there; move it away)\n"
    )
    assert (tmp_path / "mine" / "notes.txt").read_text() == "mine"


def test_a_cache_evicted_to_nothing_shrinks_to_nothing(db: str) -> None:
    assert run("evict", db, "--target", "0").returncode == 0
    assert run("ls", db).stdout == b""
    result = run("sweep", db, "--keys", "--compact")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines()[:3] == [
        "removed 0 expired keys",
        "removed 0 objects",
        "removed 3 keys",
    ]
    assert json.loads(run("stats", db, "--json").stdout)["total_keys"] == 0


def test_verify_exits_1_on_a_damaged_store(db: str) -> None:
    oid = read_families(db)["vantorel_user_kv"][b"a"]
    write_raw(db, "vantorel_refcount", oid, (5).to_bytes(8, "little"))
    result = run("verify", db, "--json")
    assert result.returncode == 1
    assert json.loads(result.stdout)["problem_counts"] == {"count_mismatch": 1}


@pytest.mark.parametrize("mode", ["WHITESPACE", "ASCII", "UNICODE"])
def test_deep_verify_agrees_with_the_writer_on_a_normalized_store(tmp_path: Path, mode: str) -> None:
    path = str(tmp_path / "db")
    with vantorel.open(path, normalization_mode=getattr(vantorel.NormalizationMode, mode)) as store:
        store.put("a", "  Hello   World ")
        store.put("b", "\u00c9t\u00e9  ")
        in_process = store.verify(deep=True)
    assert in_process["problems"] == []
    result = run("verify", path, "--deep", "--json")
    assert result.returncode == 0, result.stdout
    assert json.loads(result.stdout)["problems"] == in_process["problems"]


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


# Each command takes its options before or after its arguments.
POSITIONS = {
    "sweep-json-last": ["sweep", "{db}", "--json"],
    "sweep-json-first": ["sweep", "--json", "{db}"],
    "stats-json-first": ["stats", "--json", "{db}"],
    "ls-around-path": ["ls", "--limit", "1", "{db}", "--json"],
    "verify-options-first": ["verify", "--deep", "--json", "{db}"],
    "prune-options-between": ["prune", "--max-age", "5", "{db}", "--json"],
    "evict-options-first": ["evict", "--json", "--target", "1MB", "{db}"],
    "ingest-json-last": ["ingest", "{db}", "{tree}", "--json"],
}


@pytest.mark.parametrize("args", POSITIONS.values(), ids=POSITIONS.keys())
def test_options_go_anywhere_among_the_arguments(
    db: str, tmp_path: Path, args: list[str]
) -> None:
    (tmp_path / "tree").mkdir()
    result = run(*(arg.format(db=db, tree=tmp_path / "tree") for arg in args))
    assert (result.returncode, result.stderr) == (0, b"")
    json.loads(result.stdout)


# The last line of the usage error each command reports, by the command's
# own parser.
USAGE_MESSAGES = {
    "unknown-option": (
        ["sweep", "db", "--bogus"],
        "vantorel sweep: error: unrecognized arguments: --bogus",
    ),
    "option-of-another-command": (
        ["get", "db", "k", "--json"],
        "vantorel get: error: unrecognized arguments: --json",
    ),
    "bad-unit": (
        ["evict", "db", "--target", "10XB"],
        "vantorel evict: error: argument --target: not a size: '10XB' (a number of bytes, "
        "or a number with one of the units kB, MB, GB, TB, KiB, MiB, GiB, TiB)",
    ),
    "part-of-a-byte": (
        ["evict", "db", "--limit", "1.5"],
        "vantorel evict: error: argument --limit: not a whole number of bytes: '1.5'",
    ),
    "negative-size": (
        ["evict", "db", "--limit", "-1"],
        "vantorel evict: error: argument --limit: must not be negative: -1",
    ),
    "not-a-number": (
        ["ls", "db", "--limit", "x"],
        "vantorel ls: error: argument --limit: not a whole number: 'x'",
    ),
    "bad-ratio": (
        ["evict", "db", "--limit", "1", "--ratio", "half"],
        "vantorel evict: error: argument --ratio: not a number: 'half'",
    ),
    "ttl-not-a-number": (
        ["put", "db", "k", "--ttl", "soon"],
        "vantorel put: error: argument --ttl: not a number: 'soon'",
    ),
    "ttl-zero": (
        ["put", "db", "k", "--ttl", "0"],
        "vantorel put: error: argument --ttl: must be a positive number of seconds: 0",
    ),
    "ttl-too-long": (
        ["put", "db", "k", "--ttl", "1e13"],
        "vantorel put: error: argument --ttl: must be at most 9,223,372,036,854 seconds: 1e13",
    ),
    "target-too-large": (
        ["evict", "db", "--target", "20000000TB"],
        "vantorel evict: error: argument --target: must be at most "
        "18,446,744,073,709,551,615 bytes: 20000000TB",
    ),
    "limit-too-large": (
        ["evict", "db", "--limit", "20000000TB"],
        "vantorel evict: error: argument --limit: must be at most "
        "18,446,744,073,709,551,615 bytes: 20000000TB",
    ),
    "max-age-too-large": (
        ["prune", "db", "--max-age", str(10**23)],
        f"vantorel prune: error: argument --max-age: must be at most "
        f"18,446,744,073,709 seconds: {10**23}",
    ),
    "max-idle-too-large": (
        ["prune", "db", "--max-idle", str(2**64)],
        f"vantorel prune: error: argument --max-idle: must be at most "
        f"18,446,744,073,709 seconds: {2**64}",
    ),
    "ls-limit-too-large": (
        ["ls", "db", "--limit", str(2**64)],
        f"vantorel ls: error: argument --limit: must be at most 18,446,744,073,709,551,615: {2**64}",
    ),
}


@pytest.mark.parametrize(
    ("args", "message"), USAGE_MESSAGES.values(), ids=USAGE_MESSAGES.keys()
)
def test_usage_errors_say_what_is_wrong(args: list[str], message: str) -> None:
    result = run(*args)
    assert result.returncode == 2
    assert result.stderr.decode().splitlines()[-1] == message
    assert result.stderr.startswith(f"usage: vantorel {args[0]} ".encode())


@pytest.mark.parametrize(
    ("text", "size"),
    [("0", 0), ("123", 123), ("10MB", 10_000_000), ("10mb", 10_000_000), ("1.5kB", 1500),
     ("2 KiB", 2048), ("1MiB", 1024**2), ("1GiB", 1024**3), ("3GB", 3 * 1000**3), ("7B", 7)],
)
def test_sizes_take_decimal_and_binary_units(text: str, size: int) -> None:
    assert argtypes.size(text) == size


def test_paths_that_are_not_utf8_are_used_and_printed_as_bytes(tmp_path: Path) -> None:
    # Such names reach the command as str with surrogate escapes.
    db = os.fsdecode(bytes(tmp_path) + b"/db-\xff")
    copy = db + "-copy"
    assert run("put", db, "k", stdin=b"v").returncode == 0
    checkpoint = run("checkpoint", db, copy)
    assert (checkpoint.returncode, checkpoint.stdout) == (
        0, b"checkpoint written to " + os.fsencode(copy) + b"\n"
    )
    assert run("ls", copy).stdout == b"k\n"
    assert run("stats", db).returncode == 0
    absent = os.fsdecode(bytes(tmp_path) + b"/absent-\xfe")
    missing = run("ls", absent)
    assert (missing.returncode, missing.stderr) == (
        1, b"vantorel: no vantorel store at " + os.fsencode(absent) + b"\n"
    )
