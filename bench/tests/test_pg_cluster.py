"""The throwaway PostgreSQL cluster: started as W14 and the round-trip
probe need it, and gone after, also when it cannot start; the probe's count
of the statements sent while a call runs, in each protocol mode; and the
relay's count of round trips.

Each cluster runs in a subprocess of its own process group, killed as a
whole on a timeout, so that a cluster that hangs cannot hang the tests."""

import os
import pwd
import sys
from pathlib import Path

import pg_cluster
import pytest

BENCH = Path(__file__).resolve().parent.parent

# Prints, as JSON, what a started cluster shows and what it leaves behind.
STARTED = """
import json, os, pg_cluster
with pg_cluster.Cluster({"log_statement": "all"}) as cluster:
    directory = cluster.directory
    postmaster = int((directory / "data" / "postmaster.pid").read_text().split()[0])
    seen = {
        "fsync": cluster.psql("SHOW fsync"),
        "listen_addresses": cluster.psql("SHOW listen_addresses"),
        "user": cluster.psql("SELECT current_user"),
        "sockets": sorted(p.name for p in directory.glob(".s.PGSQL.*") if p.is_socket()),
        "url": cluster.url("s"),
        "directory": str(directory),
    }
seen["left_behind"] = directory.exists()
try:
    os.kill(postmaster, 0)
    seen["postmaster_gone"] = False
except ProcessLookupError:
    seen["postmaster_gone"] = True
print(json.dumps(seen))
"""

# Prints, as JSON, the statements the probe finds between its fences while
# pgbench sends two in the protocol MODE.
FENCED = """
import json, pg_cluster, pg_round_trips, subprocess, sys
with pg_cluster.Cluster({"log_statement": "all"}) as cluster:
    pgbench = [
        str(pg_cluster.BIN / "pgbench"), "-n", "-t", "2", "-M", sys.argv[1], "-f", sys.argv[2],
        "-h", str(cluster.directory), pg_cluster.DATABASE,
    ]
    call = lambda: subprocess.run(pgbench, check=True, capture_output=True, timeout=60)
    print(json.dumps(pg_round_trips.statements_of(cluster, call)))
"""

# Prints, as JSON, the round trips the relay counts for one pgbench
# transaction of the script in argv[1] (in extended mode): its run of two
# transactions less its run of one, so that connecting is left out.
RELAYED = """
import json, pg_cluster, subprocess, sys, tempfile, wire_counter
from pathlib import Path
with pg_cluster.Cluster() as cluster, tempfile.TemporaryDirectory() as relayed:
    listen = Path(relayed) / pg_cluster.SOCKET
    with wire_counter.Relay(listen, cluster.directory / pg_cluster.SOCKET) as relay:
        trips = []
        for transactions in ("1", "2"):
            before = relay.round_trips
            subprocess.run(
                [str(pg_cluster.BIN / "pgbench"), "-n", "-t", transactions, "-M", "extended",
                 "-f", sys.argv[1], "-h", relayed, pg_cluster.DATABASE],
                check=True, capture_output=True, timeout=60,
            )
            relay.wait_closed(timeout=30)
            trips.append(relay.round_trips - before)
print(json.dumps(trips[1] - trips[0]))
"""

# A setting the postmaster refuses: the failure, and whether the directory stayed.
REFUSED = """
import json, pg_cluster, servers
cluster = pg_cluster.Cluster({"shared_buffers": "lots"})
try:
    with cluster:
        pass
except servers.ServerError as error:
    print(json.dumps({"error": str(error), "left_behind": cluster.directory.exists()}))
"""


@pytest.fixture
def in_subprocess(run_json):
    reason = pg_cluster.missing()
    if reason:
        pytest.skip(reason)
    return lambda script, *args: run_json([sys.executable, "-c", script, *args], cwd=BENCH)


def test_a_cluster_listens_on_its_socket_only_syncs_and_leaves_nothing(in_subprocess):
    seen = in_subprocess(STARTED)
    assert seen["fsync"] == "on"
    assert seen["listen_addresses"] == ""
    assert seen["sockets"] == [".s.PGSQL.5432"]
    assert seen["user"] == pwd.getpwuid(os.geteuid()).pw_name
    assert seen["url"] == f"postgresql:///{pg_cluster.DATABASE}?host={seen['directory']}&store=s"
    assert not seen["left_behind"]
    assert seen["postmaster_gone"]


@pytest.mark.parametrize("mode", ["simple", "extended", "prepared"])
def test_the_probe_finds_each_statement_between_its_fences(in_subprocess, tmp_path, mode):
    if not (pg_cluster.BIN / "pgbench").exists():
        pytest.skip(f"no pgbench in {pg_cluster.BIN}")
    script = tmp_path / "one.sql"
    script.write_text("SELECT 42;\n")
    assert in_subprocess(FENCED, mode, str(script)) == ["SELECT 42;", "SELECT 42;"]


# Statements sent one by one each wait for their answer: two round trips.
# (A pipeline's count is only an upper bound: a loaded server answers its
# first statements before the client has sent the rest, and the relay then
# sees more turns; the engine counts its own round trips exactly.)
def test_the_relay_counts_each_round_trip(in_subprocess, tmp_path):
    if not (pg_cluster.BIN / "pgbench").exists():
        pytest.skip(f"no pgbench in {pg_cluster.BIN}")
    (tmp_path / "t.sql").write_text("SELECT 1;\nSELECT 2;\n")
    assert in_subprocess(RELAYED, str(tmp_path / "t.sql")) == 2


def test_a_cluster_that_cannot_start_says_why_and_leaves_nothing(in_subprocess):
    seen = in_subprocess(REFUSED)
    assert "postgres exited before it was ready" in seen["error"]
    assert "shared_buffers" in seen["error"]
    assert not seen["left_behind"]
