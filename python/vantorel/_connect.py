"""vantorel.connect: the address of a store server as redis-py's connection
settings, and the RemoteStore over them."""

from __future__ import annotations

import os
import urllib.parse
from dataclasses import dataclass
from typing import Any

import redis
import redis.asyncio
import redis.asyncio.retry
import redis.backoff
import redis.retry

from . import _location, _vantorel
from ._remote import RemoteStore

PASSWORD_VARIABLE = "VANTOREL_PASSWORD"

# Long enough for a loaded machine, short enough to report a dead address.
CONNECT_TIMEOUT_SECONDS = 10.0

# Connections a client keeps to its server at most; more callers at once
# wait for one.
POOL_SIZE = 64


def server_socket(store_path: str | os.PathLike[str]) -> str:
    """The Unix socket of the server of the store at ``store_path``: a
    fixed place derived from the store's real path, as the server derives it."""
    return _vantorel._server_socket_path(os.path.realpath(os.fspath(store_path)))  # type: ignore[attr-defined,no-any-return]


@dataclass(frozen=True)
class Address:
    """Where a server listens: ``settings`` for redis-py, and ``text`` to
    show (never a password)."""

    settings: dict[str, Any]
    text: str


def parse_address(address: str | os.PathLike[str]) -> Address:
    """``unix:///path``, ``vantorel://host:port``, ``vantorels://host:port``
    (TLS), or the path of a store whose server runs."""
    text = os.fspath(address)
    if not isinstance(text, str):
        raise TypeError(f"address must be str or a path, not {type(address).__name__}")
    if _location.is_url(text):
        raise ValueError("a PostgreSQL store has no server: open it with vantorel.open(URL)")
    scheme, _, _ = text.partition("://")
    if "://" not in text:
        socket = server_socket(text)
        return Address({"unix_socket_path": socket}, f"unix://{socket}")
    url = urllib.parse.urlsplit(text)
    if url.username is not None or url.password is not None:
        raise ValueError(
            f"give the password with password= or {PASSWORD_VARIABLE}, not in the address"
        )
    if scheme == "unix":
        if not url.path:
            raise ValueError(f"no socket path in {text!r}")
        return Address({"unix_socket_path": url.path}, f"unix://{url.path}")
    if scheme in ("vantorel", "vantorels"):
        if url.hostname is None or url.port is None:
            raise ValueError(f"address {text!r} needs a host and a port")
        settings: dict[str, Any] = {"host": url.hostname, "port": url.port}
        if scheme == "vantorels":
            settings["ssl"] = True
        return Address(settings, f"{scheme}://{url.netloc}")
    raise ValueError(
        f"address {text!r}: expected unix:///path, vantorel://host:port, "
        "vantorels://host:port or a store's path"
    )


def prepare(
    address: str | os.PathLike[str],
    *,
    password: str | None,
    timeout: float | None,
    tls_ca_file: str | None,
    tls_cert_file: str | None,
    tls_key_file: str | None,
) -> tuple[str, dict[str, Any]]:
    """(the address to show, redis-py's settings) of connect's arguments:
    RESP3, raw bytes, no retries (a call that lost its connection is not
    sent again, as it may have been applied)."""
    parsed = parse_address(address)
    settings = dict(parsed.settings)
    if password is None:
        password = os.environ.get(PASSWORD_VARIABLE)
    tls = {"ssl_ca_certs": tls_ca_file, "ssl_certfile": tls_cert_file, "ssl_keyfile": tls_key_file}
    if any(tls.values()):
        if not settings.get("ssl"):
            raise ValueError("TLS files are for vantorels:// addresses")
        settings.update(tls)
    settings.update(
        password=password,
        protocol=3,
        decode_responses=False,
        socket_timeout=timeout,
        socket_connect_timeout=CONNECT_TIMEOUT_SECONDS if timeout is None else timeout,
    )
    return parsed.text, settings


def new_client(client_class: Any, pool_class: Any, settings: dict[str, Any]) -> Any:
    """A redis-py client (``client_class``, blocking or asyncio) of
    ``settings``, over a pool (``pool_class``, redis-py's blocking pool) that
    makes a caller wait for a connection when POOL_SIZE are busy, rather than
    fail. Its replies come raw: the commands' parsers read them."""
    retry_class = redis.asyncio.retry.Retry if client_class is redis.asyncio.Redis else redis.retry.Retry
    # redis-py's own client turns the settings into a pool's connection
    # settings (the connection class of a Unix socket or TLS among them).
    template = client_class(retry=retry_class(redis.backoff.NoBackoff(), 0), **settings).connection_pool
    pool = pool_class(
        connection_class=template.connection_class,
        max_connections=POOL_SIZE,
        timeout=None,
        **template.connection_kwargs,
    )
    client = client_class.from_pool(pool)
    client.response_callbacks.clear()
    return client


def connect(
    address: str | os.PathLike[str],
    *,
    password: str | None = None,
    timeout: float | None = None,
    tls_ca_file: str | None = None,
    tls_cert_file: str | None = None,
    tls_key_file: str | None = None,
) -> RemoteStore:
    """Connect to a store server; returns a RemoteStore.

    Args:
        address: ``unix:///path/to/socket``, ``vantorel://host:port``,
            ``vantorels://host:port`` (TLS), or the path of a store whose
            server is running (``vantorel serve PATH``)
        password: The server's password; by default the environment
            variable VANTOREL_PASSWORD, if set
        timeout: Seconds to wait for a reply (default: no limit; a server
            that goes away is reported at once regardless)
        tls_ca_file: CA certificates to check the server's with (vantorels://)
        tls_cert_file, tls_key_file: A client certificate and its key, for a
            server that asks for one

    Raises:
        ServerConnectionError: If no server answers at the address, or it
            refuses the password
        ValueError: If the address is not one of the forms above
    """
    text, settings = prepare(
        address,
        password=password,
        timeout=timeout,
        tls_ca_file=tls_ca_file,
        tls_cert_file=tls_cert_file,
        tls_key_file=tls_key_file,
    )

    store = RemoteStore(
        lambda: new_client(redis.Redis, redis.BlockingConnectionPool, settings), text
    )
    try:
        store.ping()
    except BaseException:
        store.close()
        raise
    return store
