"""The server killed with SIGKILL under load: its clients fail at once, and
a server started again has every write it acknowledged, with a clean store."""

from __future__ import annotations

import os
import signal
import threading

import redis

from server_support import ServerProcess, as_map, wait_until


class Writer(threading.Thread):
    """Writes until the connection fails; keeps what was acknowledged."""

    def __init__(self, served: ServerProcess, name: str, pipelined: bool):
        super().__init__(daemon=True)
        self.client = served.client()
        self.prefix = name
        self.pipelined = pipelined
        self.acked: dict[str, str] = {}
        self.failure: BaseException | None = None

    def run(self) -> None:
        i = 0
        try:
            while True:
                batch = {f"{self.prefix}{i + j}": f"value {i + j}" for j in range(10)}
                if self.pipelined:
                    pipe = self.client.pipeline(transaction=False)
                    for key, value in batch.items():
                        pipe.set(key, value)
                    pipe.execute()
                else:
                    for key, value in batch.items():
                        self.client.set(key, value)
                self.acked.update(batch)
                i += 10
        except BaseException as failure:  # noqa: BLE001 - the test reads it
            self.failure = failure


def test_acknowledged_writes_survive_sigkill(tmp_path) -> None:
    path = tmp_path / "db"
    served = ServerProcess(path)
    writers = [Writer(served, "plain:", False), Writer(served, "piped:", True)]
    try:
        for writer in writers:
            writer.start()
        assert wait_until(lambda: all(len(w.acked) >= 300 for w in writers))
        os.kill(served.process.pid, signal.SIGKILL)
        for writer in writers:
            writer.join(30)
            assert not writer.is_alive(), "a client hung on a dead server"
            assert isinstance(writer.failure, redis.ConnectionError), writer.failure
    finally:
        served.kill()
        served.close_pipes()

    again = ServerProcess(path)  # over the dead server's socket file
    try:
        with again.client() as client:
            for writer in writers:
                keys = list(writer.acked)
                assert client.mget(keys) == [writer.acked[k].encode() for k in keys]
            assert as_map(client.execute_command("VT.VERIFY", "DEEP"))[b"ok"] == 1
    finally:
        again.stop()
        again.close_pipes()
