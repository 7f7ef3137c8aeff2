"""The exceptions a RemoteStore raises for the server's error replies and
for a lost connection: one place, so that every call maps them alike.

The server answers an engine failure with an error reply whose first word
names the failure's kind and whose rest is the engine's own text; the client
raises the exception the embedded store raises for that failure, with that
text.
"""

from __future__ import annotations

import builtins

import redis.exceptions

from ._vantorel import (
    BusyError,
    CorruptionError,
    InvalidArgumentError,
    IOError,
    NotFoundError,
    ReadOnlyError,
    StoreInUseError,
    TimedOutError,
    VantorelError,
)

# The first word of an engine failure's error reply.
ERROR_KINDS: dict[str, type[VantorelError]] = {
    "NOTFOUND": NotFoundError,
    "CORRUPTION": CorruptionError,
    "INVALID": InvalidArgumentError,
    "IOERR": IOError,
    "TIMEDOUT": TimedOutError,
    "BUSY": BusyError,
    "READONLY": ReadOnlyError,
    "INUSE": StoreInUseError,
    "STOREERR": VantorelError,
}


class ServerConnectionError(IOError, builtins.ConnectionError):
    """The connection to a store server failed or was lost.

    Both a vantorel.IOError and a built-in ConnectionError. Raised at once
    when the server goes away (a call in flight may or may not have been
    applied); the next call connects again.
    """

    # Presents itself as the package's member, as the other exceptions do.
    __module__ = "vantorel"


def remote_error(error: redis.exceptions.RedisError, address: str) -> Exception:
    """The exception to raise for ``error``, a failure of a call to the
    server at ``address``."""
    if isinstance(error, (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError)):
        # AuthenticationError is a ConnectionError too: the message says which.
        return ServerConnectionError(f"store server at {address}: {error}")
    if isinstance(error, redis.exceptions.ResponseError):
        kind = getattr(error, "status_code", None)
        text = str(error)
        if kind and text.startswith(kind + " "):
            text = text[len(kind) + 1 :]
        if kind in ERROR_KINDS:
            return ERROR_KINDS[kind](text)
        # A refusal of the protocol itself (ERR, WRONGTYPE, ...): its whole text.
        return VantorelError(str(error) if kind is None else f"{kind} {text}")
    return VantorelError(f"store server at {address}: {error}")
