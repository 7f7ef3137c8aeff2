"""A Unix-socket relay in front of a server that counts round trips.

    with wire_counter.Relay(listen_path, server_path) as relay:
        before = relay.round_trips
        ...  # a client connected to listen_path
        trips = relay.round_trips - before

Every byte passes through unchanged. A round trip is counted each time a
connection's client sends after the server last spoke (or sends for the
first time): however many statements a client pipelines before it waits,
that is one. A client's bytes are marked before they go on, and the
server's before they come back, so the count is up to date when the client
has its answer.
"""

from __future__ import annotations

import contextlib
import socket
import threading
from pathlib import Path

CHUNK = 1 << 16
ACCEPT_POLL_S = 0.1


class Relay:
    def __init__(self, listen_path: Path, server_path: Path):
        self._server_path = server_path
        self._listener = socket.socket(socket.AF_UNIX)
        self._listener.bind(str(listen_path))
        self._listener.listen()
        self._listener.settimeout(ACCEPT_POLL_S)
        self._lock = threading.Lock()
        self._round_trips = 0
        self._stopping = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._sockets: list[socket.socket] = []

    @property
    def round_trips(self) -> int:
        with self._lock:
            return self._round_trips

    def wait_closed(self, timeout: float) -> None:
        """Waits until every connection so far has closed both ways: a
        client's last bytes (a goodbye with no answer) are counted only once
        the relay has read them."""
        with self._lock:
            pumps = self._threads[1:]
        for pump in pumps:
            pump.join(timeout)

    def __enter__(self) -> Relay:
        self._threads[0].start()
        return self

    def __exit__(self, *exc) -> None:
        self._stopping.set()
        self._threads[0].join()
        with self._lock:
            for sock in self._sockets:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)
        for thread in self._threads[1:]:
            thread.join()
        for sock in [self._listener, *self._sockets]:
            sock.close()

    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except TimeoutError:
                continue
            server = socket.socket(socket.AF_UNIX)
            server.connect(str(self._server_path))
            # The client has "heard" last: its first bytes start a round trip.
            turn = {"client_spoke": False}
            pumps = [
                threading.Thread(target=self._pump, args=(client, server, turn, True)),
                threading.Thread(target=self._pump, args=(server, client, turn, False)),
            ]
            with self._lock:
                self._sockets += [client, server]
                self._threads += pumps
            for pump in pumps:
                pump.start()

    def _pump(self, source: socket.socket, sink: socket.socket, turn: dict, from_client: bool):
        with contextlib.suppress(OSError):
            while data := source.recv(CHUNK):
                with self._lock:
                    if from_client and not turn["client_spoke"]:
                        self._round_trips += 1
                    turn["client_spoke"] = from_client
                sink.sendall(data)
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)
