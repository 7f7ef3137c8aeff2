"""TLS on loopback TCP with a certificate the test makes, and plain TCP."""

from __future__ import annotations

import shutil
import ssl
import subprocess
from pathlib import Path

import pytest
import redis

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl not installed")


def make_certificate(directory: Path, name: str) -> tuple[Path, Path]:
    cert, key = directory / f"{name}.pem", directory / f"{name}.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, timeout=60,
    )
    return cert, key


def test_tls_round_trip(server, tmp_path: Path) -> None:
    cert, key = make_certificate(tmp_path, "server")
    served = server("--listen", "127.0.0.1:0", "--tls-cert", str(cert), "--tls-key", str(key))
    with redis.Redis(
        host="127.0.0.1", port=served.tcp_port, ssl=True, ssl_ca_certs=str(cert),
        socket_timeout=30, protocol=2,
    ) as client:
        assert client.set("k", b"over tls")
        assert client.get("k") == b"over tls"
    # A client that does not speak TLS gets nothing it could read as a reply.
    with redis.Redis(host="127.0.0.1", port=served.tcp_port, socket_timeout=5) as plain:
        with pytest.raises(redis.ConnectionError):
            plain.ping()


def test_tls_client_certificate_required_with_ca(server, tmp_path: Path) -> None:
    cert, key = make_certificate(tmp_path, "server")
    client_cert, client_key = make_certificate(tmp_path, "client")
    served = server(
        "--listen", "127.0.0.1:0", "--tls-cert", str(cert), "--tls-key", str(key),
        "--tls-ca", str(client_cert),
    )
    common = dict(host="127.0.0.1", port=served.tcp_port, ssl=True, ssl_ca_certs=str(cert),
                  socket_timeout=30, protocol=2)
    with redis.Redis(ssl_certfile=str(client_cert), ssl_keyfile=str(client_key),
                     **common) as client:
        assert client.ping()
    with redis.Redis(**common) as anonymous:
        with pytest.raises((redis.ConnectionError, ssl.SSLError)):
            anonymous.ping()


def test_plain_tcp_on_loopback(server) -> None:
    served = server("--listen", "127.0.0.1:0")
    with redis.Redis(host="127.0.0.1", port=served.tcp_port, socket_timeout=30) as client:
        assert client.set("k", "v") and client.get("k") == b"v"
