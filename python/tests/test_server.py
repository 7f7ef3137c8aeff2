"""The store server through real Redis clients: redis-py (plain, pipelined,
transactions, RESP3), redis-cli and redis-benchmark."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import sys

import pytest
import redis

import vantorel
from server_support import ServerProcess, as_map, wait_until


@pytest.fixture
def served(server) -> ServerProcess:
    return server()


@pytest.fixture
def client(served: ServerProcess) -> redis.Redis:
    with served.client() as opened:
        yield opened


def test_strings_round_trip(client: redis.Redis) -> None:
    assert client.ping()
    assert client.set("k", b"v\x00\xff")
    assert client.get("k") == b"v\x00\xff"
    assert client.get("missing") is None
    assert client.mset({"a": "1", "b": "2"})
    assert client.mget("a", "missing", "b") == [b"1", None, b"2"]
    assert client.strlen("k") == 3
    assert client.exists("a", "b", "missing", "a") == 3
    assert client.type("a") == b"string"
    assert client.type("missing") == b"none"
    assert client.getdel("a") == b"1"
    assert client.getdel("a") is None
    assert client.delete("b", "missing") == 1
    assert client.dbsize() == 1
    assert client.setnx("n", "1") is True
    assert client.setnx("n", "2") is False
    assert client.msetnx({"n": "x", "fresh": "y"}) is False
    assert client.msetnx({"f1": "x", "f2": "y"}) is True
    assert client.echo("hi") == b"hi"


@pytest.mark.parametrize(
    ("preset", "options", "reply", "after"),
    [
        (None, {"nx": True}, True, b"new"),
        (b"old", {"nx": True}, None, b"old"),
        (None, {"xx": True}, None, None),
        (b"old", {"xx": True}, True, b"new"),
        (b"old", {"get": True}, b"old", b"new"),
        (None, {"get": True}, None, b"new"),
        (b"old", {"nx": True, "get": True}, b"old", b"old"),
        (None, {"nx": True, "get": True}, None, b"new"),
    ],
    ids=["nx-absent", "nx-present", "xx-absent", "xx-present", "get-present",
         "get-absent", "setdefault-present", "setdefault-absent"],
)
def test_set_options(client: redis.Redis, preset, options, reply, after) -> None:
    if preset is not None:
        client.set("k", preset)
    assert client.set("k", b"new", **options) == reply
    assert client.get("k") == after


def test_expiry_commands(client: redis.Redis) -> None:
    client.set("k", "v", ex=100)
    assert 98 <= client.ttl("k") <= 100
    assert 98_000 <= client.pttl("k") <= 100_000
    assert client.persist("k") is True
    assert client.ttl("k") == -1
    assert client.persist("k") is False
    assert client.ttl("missing") == -2
    assert client.expire("k", 50) is True
    assert client.expire("missing", 50) is False
    at = client.expiretime("k")
    assert client.pexpiretime("k") // 1000 == at
    client.set("k", "v2", keepttl=True)
    assert client.expiretime("k") == at
    client.set("p", "v", pxat=(at + 10) * 1000)
    assert client.pexpiretime("p") == (at + 10) * 1000
    assert client.getex("p", persist=True) == b"v"
    assert client.ttl("p") == -1
    assert client.setex("s", 100, "v")
    assert client.psetex("ps", 100_000, "v")
    assert client.ttl("ps") > 0
    assert client.pexpire("s", -1) is True  # a past time removes the key
    assert client.get("s") is None
    with pytest.raises(redis.ResponseError, match="invalid expire time"):
        client.set("k", "v", ex=0)


@pytest.mark.parametrize(
    ("ttl", "option", "reply", "after"),
    [
        (None, "nx", True, 100), (50, "nx", False, 50),
        (None, "xx", False, -1), (50, "xx", True, 100),
        (50, "gt", True, 100), (200, "gt", False, 200), (None, "gt", False, -1),
        (200, "lt", True, 100), (50, "lt", False, 50), (None, "lt", True, 100),
    ],
    ids=["nx-none", "nx-some", "xx-none", "xx-some", "gt-later", "gt-earlier", "gt-none",
         "lt-earlier", "lt-later", "lt-none"],
)
def test_expire_conditions(client: redis.Redis, ttl, option, reply, after) -> None:
    client.set("k", "v", ex=ttl)
    assert client.expire("k", 100, **{option: True}) is reply
    assert client.ttl("k") in ((after - 1, after) if after > 0 else (after,))


def test_key_walks(client: redis.Redis) -> None:
    names = [f"user:{i:03}" for i in range(50)] + ["other", "user"]
    client.mset({name: "v" for name in names})
    assert sorted(client.keys("user:*")) == sorted(n.encode() for n in names[:50])
    walked = list(client.scan_iter(match="user:0[0-1]*", count=7))
    assert sorted(walked) == [f"user:{i:03}".encode() for i in range(20)]
    assert len(list(client.scan_iter(count=3))) == len(names)
    with pytest.raises(redis.ResponseError, match="invalid cursor"):
        client.scan(cursor=12345)


def test_scan_returns_each_lasting_key_once_while_others_change(client: redis.Redis) -> None:
    lasting = {f"k{i:04}".encode() for i in range(0, 400, 2)}
    doomed = [f"k{i:04}" for i in range(1, 400, 2)]
    client.mset({key: b"v" for key in lasting})
    client.mset({key: b"v" for key in doomed})
    seen: list[bytes] = []
    cursor, step = 0, 0
    while True:
        cursor, keys = client.scan(cursor=cursor, count=25)
        seen += keys
        # Between steps, keys before and after the walk's position come and go.
        client.delete(*doomed[step * 10 : step * 10 + 10])
        client.set(f"k{step:04}x", b"new")
        step += 1
        if cursor == 0:
            break
    assert len(seen) == len(set(seen)), "a key came twice"
    assert lasting <= set(seen)


def test_pipeline_answers_in_order(client: redis.Redis) -> None:
    pipe = client.pipeline(transaction=False)
    for i in range(500):
        pipe.set(f"k{i}", i)
        pipe.get(f"k{i}")
        pipe.get("missing")
    replies = pipe.execute()
    assert replies[1::3] == [str(i).encode() for i in range(500)]
    assert replies[0::3] == [True] * 500
    assert replies[2::3] == [None] * 500


def test_transaction_is_one_batch(client: redis.Redis) -> None:
    client.set("gone", "x")
    client.set("taken", "t")
    pipe = client.pipeline(transaction=True)
    pipe.set("a", "1").mset({"b": "2", "c": "3"}).delete("gone", "never").getdel("taken")
    pipe.set("d", "4", ex=100).delete("a")
    assert pipe.execute() == [True, True, 1, b"t", True, 1]
    assert client.mget("a", "b", "c", "d", "gone", "taken") == [None, b"2", b"3", b"4", None, None]
    assert client.ttl("d") > 0


def test_transaction_refuses_other_commands(client: redis.Redis) -> None:
    pipe = client.pipeline(transaction=True)
    pipe.set("a", "1").strlen("a")
    with pytest.raises(redis.ResponseError, match="'strlen' is not allowed inside MULTI"):
        pipe.execute()
    assert client.get("a") is None
    with pytest.raises(redis.ResponseError, match="WATCH is not supported"):
        client.execute_command("WATCH", "a")


def test_resp3(served: ServerProcess) -> None:
    with served.client(protocol=3) as client:
        assert client.set("k", "v")
        assert client.get("k") == b"v"
        assert client.get("missing") is None
        health = client.execute_command("VT.HEALTH")
        assert health[b"total_keys"] == 1
        assert isinstance(health[b"dedup_ratio"], float)
        assert client.execute_command("VT.OPTIONS")[b"normalization_mode"] == 0


def test_store_commands(server, tmp_path) -> None:
    served = server("--checkpoint-dir", str(tmp_path / "copies"))
    os.mkdir(tmp_path / "copies")
    with served.client() as client:
        client.mset({"a": "same", "b": "same", "c": "other"})
        assert client.execute_command("VT.OBJECTID", "a") == client.execute_command(
            "VT.OBJECTID", "b"
        )
        assert len(client.execute_command("VT.OBJECTID", "a")) == 16
        assert client.execute_command("VT.OBJECTID", "missing") is None
        assert client.execute_command("VT.COUNTKEYS") == 3
        assert client.execute_command("VT.COUNTOBJECTS") == 2
        report = as_map(client.execute_command("VT.VERIFY", "DEEP"))
        assert report[b"ok"] == 1 and report[b"keys_checked"] == 3
        assert client.execute_command("VT.SWEEP") == 0
        assert client.execute_command("VT.SWEEPKEYS") == 0
        assert client.execute_command("VT.RECOUNT") == client.execute_command("VT.TOTALBYTES")
        assert client.execute_command("VT.COMPACT") == b"OK"
        assert client.execute_command("VT.CHECKPOINT", str(tmp_path / "copies" / "one"))
        with pytest.raises(redis.ResponseError, match=r"^INVALID Invalid argument: "):
            client.execute_command("VT.CHECKPOINT", str(tmp_path / "copies" / "one"))
        with pytest.raises(redis.ResponseError, match="inside the server's --checkpoint-dir"):
            client.execute_command("VT.CHECKPOINT", str(tmp_path / "elsewhere"))
        with pytest.raises(redis.ResponseError, match="inside the server's --checkpoint-dir"):
            client.execute_command("VT.CHECKPOINT", str(tmp_path / "copies" / ".." / "up"))
        with pytest.raises(redis.ResponseError, match=r"^NOTFOUND "):
            client.execute_command("VT.DELMANY", "a", "missing")
        assert client.get("a") == b"same", "all or nothing"
        assert client.execute_command("VT.DELMANY", "a", "b") == 2
        assert client.execute_command("VT.EVICT", 0) == 1
        assert client.execute_command("VT.SCAN", 0, "PREFIX", "c", "COUNT", 10) == [b"0", []]
    with vantorel.open(str(tmp_path / "copies" / "one"), read_only=True) as copy:
        assert copy.count_keys() == 3


def test_checkpoint_refused_without_directory(client: redis.Redis, tmp_path) -> None:
    with pytest.raises(redis.ResponseError, match="checkpoints are not enabled"):
        client.execute_command("VT.CHECKPOINT", str(tmp_path / "c"))


def test_auth_without_a_password_configured(client: redis.Redis) -> None:
    with pytest.raises(redis.RedisError, match="without any password configured"):
        client.execute_command("AUTH", "guess")
    assert client.execute_command("AUTH", "default", "anything")  # a passwordless user


def test_redis_errors_keep_their_words(client: redis.Redis) -> None:
    with pytest.raises(redis.ResponseError, match="unknown command 'NOPE'"):
        client.execute_command("NOPE", "x")
    with pytest.raises(redis.ResponseError, match="wrong number of arguments for 'get'"):
        client.execute_command("GET")
    with pytest.raises(redis.ResponseError, match="DB index is out of range"):
        client.execute_command("SELECT", 1)
    assert client.execute_command("SELECT", 0)


def test_client_and_info(client: redis.Redis) -> None:
    client.client_setname("worker-1")
    assert client.client_getname() == "worker-1"
    assert any(c["name"] == "worker-1" for c in client.client_list())
    info = client.info("everything")
    assert info["redis_mode"] == "standalone"
    assert "connected_clients" in info and "total_bytes" in info
    assert client.execute_command("COMMAND COUNT") > 40
    assert len(client.time()) == 2


def test_socket_is_owner_only(served: ServerProcess) -> None:
    assert stat.S_IMODE(os.stat(served.addresses["unix"]).st_mode) == 0o600


def test_default_socket_path_is_the_shared_derivation(server, tmp_path) -> None:
    path = tmp_path / "store"
    process = ServerProcess(path, "--unix", vantorel._vantorel._server_socket_path(str(path)))
    try:
        assert process.addresses["unix"] == str(path / "server.sock")
    finally:
        process.stop()
        process.close_pipes()


def test_long_store_path_gets_a_short_socket(tmp_path) -> None:
    path = tmp_path / ("deep-" * 20) / "store"
    path.parent.mkdir()
    expected = vantorel._vantorel._server_socket_path(str(path))
    assert not expected.startswith(str(path)) and len(expected) < 108
    process = subprocess.Popen(
        [sys.executable, "-m", "vantorel", "serve", str(path)], stdout=subprocess.PIPE
    )
    try:
        assert process.stdout is not None
        assert process.stdout.readline().decode().split() == [
            "vantorel-server:", "ready", f"unix={expected}"
        ]
        with redis.Redis(unix_socket_path=expected, socket_timeout=30) as client:
            assert client.ping()
        process.terminate()
        assert process.wait(30) == 0
        assert not os.path.exists(expected)
        mode = stat.S_IMODE(os.stat(os.path.dirname(expected)).st_mode)
        assert mode & 0o077 == 0, "the runtime directory is the user's alone"
    finally:
        process.kill()
        process.wait(30)
        process.stdout.close()


@pytest.mark.parametrize("how", ["sigterm", "sigint", "shutdown"])
def test_stops_cleanly_and_keeps_writes(server, how: str) -> None:
    served = server()
    with served.client() as client:
        client.set("k", "v")
        if how == "shutdown":
            client.shutdown()  # redis-py takes the closed connection as success
    code = served.wait() if how == "shutdown" else served.stop(
        {"sigterm": 15, "sigint": 2}[how]
    )
    assert code == 0
    assert not os.path.exists(served.addresses["unix"])
    with vantorel.open(str(served.store_path)) as store:
        assert store.get("k") == b"v"
        assert not store.verify(deep=True)["problem_counts"]


def test_idle_exit_once_no_client_is_connected(server) -> None:
    served = server("--idle-exit", "0.5")
    with served.client() as client:
        client.set("k", "v")
    assert served.wait() == 0


def test_timed_sweep_removes_expired_keys(server) -> None:
    served = server("--sweep-interval", "0.2")
    with served.client() as client:
        client.set("short", "v", px=50)
        client.set("long", "v")
        assert wait_until(lambda: client.execute_command("VT.COUNTKEYS") == 1)


needs_redis_tools = pytest.mark.skipif(
    shutil.which("redis-cli") is None or shutil.which("redis-benchmark") is None,
    reason="redis-tools not installed",
)


def run_tool(*args: str) -> str:
    done = subprocess.run(args, capture_output=True, text=True, timeout=120, check=True)
    return done.stdout


@needs_redis_tools
def test_redis_cli(served: ServerProcess) -> None:
    sock = served.addresses["unix"]
    assert run_tool("redis-cli", "-s", sock, "SET", "user:1", "a").strip() == "OK"
    run_tool("redis-cli", "-s", sock, "MSET", "user:2", "b", "item:1", "c")
    assert run_tool("redis-cli", "-s", sock, "GET", "user:2").strip() == "b"
    scanned = run_tool("redis-cli", "-s", sock, "--scan", "--pattern", "user:*").split()
    assert sorted(scanned) == ["user:1", "user:2"]
    assert run_tool("redis-cli", "-s", sock, "DBSIZE").strip() == "3"


@needs_redis_tools
def test_redis_benchmark_runs_without_errors(served: ServerProcess) -> None:
    out = run_tool(
        "redis-benchmark", "-s", served.addresses["unix"], "-q", "-t", "set,get,mset",
        "-n", "2000", "-c", "10", "-P", "4",
    )
    assert "error" not in out.lower()
    for test in ("SET", "GET", "MSET"):
        assert f"{test}" in out
    with served.client() as client:
        assert as_map(client.execute_command("VT.VERIFY"))[b"ok"] == 1


def test_microsecond_expiry_and_touch(client: redis.Redis) -> None:
    client.execute_command("SET", "k", "v", "PXATUS", 4_000_000_000_000_123)
    assert client.execute_command("VT.EXPIRETIME", "k") == 4_000_000_000_000_123
    client.execute_command("SET", "t", "v")
    assert client.execute_command("VT.EXPIRETIME", "t") == -1
    assert client.execute_command("VT.EXPIRETIME", "missing") == -2
    assert client.execute_command("VT.TOUCH", "t") == 1  # Store.touch: any live key
    assert client.persist("t") is False  # Redis: no expiry to remove
    assert client.execute_command("VT.TOUCH", "t", "PXUS", 100_000_000) == 1
    assert client.ttl("t") in (99, 100)
    assert client.execute_command("VT.TOUCH", "missing") == 0


def test_delmany_follows_the_store(client: redis.Redis) -> None:
    with pytest.raises(redis.ResponseError) as missing:
        client.execute_command("VT.DELMANY", "missing")
    assert str(missing.value) == "NOTFOUND NotFound: "
    client.mset({"a": "1", "b": "2"})
    pipe = client.pipeline(transaction=True)
    pipe.set("c", "3").execute_command("VT.DELMANY", "a", "never")
    with pytest.raises(redis.ResponseError, match="^NOTFOUND NotFound: key not found: never"):
        pipe.execute()
    assert client.mget("a", "c") == [b"1", None], "nothing applied"


def test_listkeys_is_the_stores_listing(client: redis.Redis) -> None:
    client.execute_command("SET", "a:gone", "v", "PXATUS", 1)  # expired, not yet removed
    client.mset({"a:1": "v", "a:2": "v", "b": "v"})
    assert client.execute_command("VT.LISTKEYS", 0, "a:") == [b"a:1", b"a:2", b"a:gone"]
    assert client.execute_command("VT.LISTKEYS", 1, "") == [b"a:1"]
    assert list(client.scan_iter(match="a:*")) == [b"a:1", b"a:2"]


def test_path_is_the_canonical_store_path(served: ServerProcess, client: redis.Redis) -> None:
    assert client.execute_command("VT.PATH") == os.path.realpath(served.store_path).encode()


def test_second_writer_exits_with_store_in_use(served: ServerProcess, tmp_path) -> None:
    done = subprocess.run(
        [sys.executable, "-m", "vantorel", "serve", str(served.store_path),
         "--unix", str(tmp_path / "loser.sock")],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 75
    assert "StoreInUseError" in done.stderr
    assert os.path.exists(served.addresses["unix"])
