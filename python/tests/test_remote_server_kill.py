"""A store server killed with SIGKILL under load: its clients' calls fail at
once with ServerConnectionError (none hangs: the client runs in a subprocess
with a timeout), every write it acknowledged is there when a server is back,
the store is sound, and the same RemoteStore works again."""

from __future__ import annotations

import json
import select
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import server_process
from server_support import ServerProcess

import vantorel

TIMEOUT_S = 60

CLIENT = """
    import json, sys, threading, vantorel
    store = vantorel.connect(sys.argv[1])
    acknowledged = [[] for _ in range(4)]
    loaded = threading.Barrier(5)
    failures = []
    def write(n):
        try:
            for i in range(10**9):
                store.put(f"{n}:{i}", f"value {i % 7}")
                acknowledged[n].append(f"{n}:{i}")
                if i == 200:
                    loaded.wait()
        except vantorel.ServerConnectionError as error:
            failures.append(error)
    threads = [threading.Thread(target=write, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    loaded.wait()
    print("loaded", flush=True)
    for thread in threads:
        thread.join()
    assert len(failures) == 4, failures
    print(json.dumps(sum(acknowledged, [])), flush=True)
    sys.stdin.readline()  # a server is back
    store.put("after", "v")
    print(store.get("after").decode(), flush=True)
"""


def read_line(client: subprocess.Popen[str]) -> str:
    ready, _, _ = select.select([client.stdout], [], [], TIMEOUT_S)
    assert ready, "the client hung"
    return client.stdout.readline()  # type: ignore[union-attr]


def test_a_server_killed_under_load_keeps_every_acknowledged_write(db_path: str) -> None:
    server_process.require_server()
    server = ServerProcess(Path(db_path))
    client = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CLIENT), server_process.address(server)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        assert read_line(client) == "loaded\n", client.stderr.read()  # type: ignore[union-attr]
        server_process.stop(server, signal.SIGKILL)
        acknowledged = json.loads(read_line(client))
        with server_process.serving(db_path) as again:
            out, err = client.communicate("back\n", timeout=TIMEOUT_S)
            assert (client.returncode, out) == (0, "v\n"), err
            with vantorel.connect(server_process.address(again)) as store:
                values = store.get_many(acknowledged)
                assert [key for key, value in zip(acknowledged, values) if value is None] == []
                assert store.verify(deep=True)["problems"] == []
    finally:
        client.kill()
        client.wait()
        server_process.stop(server, signal.SIGKILL)
