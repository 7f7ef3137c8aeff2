"""The state of one walk over a store server's keys, fetched a chunk at a
time with VT.SCAN; RemoteStore and vantorel.aio's remote store step it over
their own connections."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from . import _remote_codec as codec
from ._remote_commands import CHUNK, Command, scan, values_of


# What a walk yields per entry: a key, or a (key, value) pair, with decode.
_YIELDS: dict[str, Callable[[Any, bool], Any]] = {
    "keys": lambda key, decode: codec.key_to_python(key),
    "values": lambda pair, decode: codec.value_to_python(pair[1], decode),
    "items": lambda pair, decode: (
        codec.key_to_python(pair[0]),
        codec.value_to_python(pair[1], decode),
    ),
}


class WalkState:
    """Where a walk is: the entries fetched and not yet yielded, and the
    cursor of the next chunk. The keys are of one snapshot, taken by the
    server at the walk's first chunk; a chunk's values are read after its
    keys. Not thread-safe: its owner serializes the steps."""

    def __init__(self, kind: str, prefix: object, decode: bool) -> None:
        self._yield = _YIELDS[kind]
        self._with_values = kind in ("values", "items")
        self._prefix = codec.key_bytes(prefix)
        self._decode = bool(decode)
        self._cursor = b"0"
        self._chunk: list[Any] = []
        self._position = 0
        self._started = False

    @property
    def needs_fetch(self) -> bool:
        """True when the next step needs a chunk from the server."""
        return self._position == len(self._chunk) and not self.ended

    @property
    def ended(self) -> bool:
        """True once the last chunk's entries have all been taken."""
        return self._started and self._cursor == b"0" and self._position == len(self._chunk)

    def keys_command(self) -> Command:
        """The command fetching the next chunk's keys."""
        return scan(self._cursor, self._prefix, CHUNK)

    def values_command(self, keys: list[bytes]) -> Command | None:
        """The command fetching the values of a chunk's keys, when the walk
        yields values."""
        return values_of(keys) if self._with_values and keys else None

    def take(self, cursor: bytes, keys: list[bytes], values: list[Any] | None) -> None:
        """The next chunk; keys whose value is gone are skipped, as a
        Store's walk skips missing and expired values."""
        self._cursor = cursor
        if values is None:
            self._chunk = keys
        else:
            self._chunk = [(key, value) for key, value in zip(keys, values) if value is not None]
        self._position = 0
        self._started = True

    def next_entry(self) -> Any:
        """The next entry; REQUIRES: not needs_fetch and not ended."""
        entry = self._chunk[self._position]
        self._position += 1
        return self._yield(entry, self._decode)
