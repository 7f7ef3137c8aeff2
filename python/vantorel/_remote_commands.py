"""The Store's methods as commands to a store server, without any I/O.

Each function takes a Store method's arguments, checks and converts them as
the Store does, and returns a Command: the words to send and how to turn the
reply into the method's result. RemoteStore sends them over a blocking
connection, vantorel.aio's over an asyncio one; both share these.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

from . import _remote_codec as codec
from ._vantorel import VantorelError

# Entries fetched per call of a walk, as the Store's walks fetch them.
CHUNK = 1024


def _same(reply: Any) -> Any:
    return reply


def _nothing(reply: Any) -> None:
    return None


@dataclass(frozen=True)
class Command:
    """One command: ``words`` to send; ``parse`` turns the reply into the
    result; ``recover``, when set, turns an engine failure into a result
    instead of raising it."""

    words: tuple[Any, ...]
    parse: Callable[[Any], Any] = _same
    recover: Callable[[VantorelError], Any] | None = field(default=None)


def _default_and_decode(
    args: tuple[Any, ...], kwargs: dict[str, Any], name: str
) -> tuple[bool, Any, bool]:
    """(has_default, default, decode) as the Store picks between get's (or
    pop's) two forms: a second positional argument that is exactly True or
    False is ``decode``; any other one, or ``default=``, is the default."""
    if set(kwargs) - {"default", "decode"} or len(args) > 2:
        raise TypeError(f"{name}() got unexpected arguments")
    decode_given = "decode" in kwargs
    if "default" in kwargs:
        if args:
            raise TypeError(f"{name}() got multiple values for argument 'default'")
        return True, kwargs["default"], bool(kwargs.get("decode", False))
    if not args:
        return False, None, bool(kwargs.get("decode", False))
    if len(args) == 1 and isinstance(args[0], bool) and not decode_given:
        return False, None, args[0]
    if len(args) == 2 and decode_given:
        raise TypeError(f"{name}() got multiple values for argument 'decode'")
    decode = args[1] if len(args) == 2 else kwargs.get("decode", False)
    return True, args[0], bool(decode)


def _value_or(key: bytes, has_default: bool, default: Any, decode: bool) -> Callable[[Any], Any]:
    def parse(reply: Any) -> Any:
        if reply is None:
            if has_default:
                return default
            raise codec.not_found(key)
        return codec.value_to_python(reply, decode)

    return parse


def get(key: Any, *args: Any, **kwargs: Any) -> Command:
    key_b = codec.key_bytes(key)
    return Command(("GET", key_b), _value_or(key_b, *_default_and_decode(args, kwargs, "get")))


def pop(key: Any, *args: Any, **kwargs: Any) -> Command:
    key_b = codec.key_bytes(key)
    return Command(
        ("GETDEL", key_b), _value_or(key_b, *_default_and_decode(args, kwargs, "pop"))
    )


def put(key: Any, value: Any, *, ttl: Any = None, expire_at: Any = None) -> Command:
    key_b, value_b, expiry = codec.staged_put(key, value, ttl, expire_at)
    return Command(("SET", key_b, value_b, *expiry), _nothing)


def setitem(key: Any, value: Any, /) -> Command:
    return put(key, value)


def getitem(key: Any, /) -> Command:
    return get(key)


def delete(key: Any) -> Command:
    # VT.DELMANY of one key is the engine's Delete: a missing key's failure
    # carries the engine's own text, which DEL's 0 could not.
    return Command(("VT.DELMANY", codec.key_bytes(key)), _nothing)


def delitem(key: Any, /) -> Command:
    return delete(key)


def contains(key: Any, /) -> Command:
    # A full read, as the Store's `in`: any engine failure reads as absent.
    return Command(("GET", codec.key_bytes(key)), lambda reply: reply is not None, lambda _: False)


def add(key: Any, value: Any, *, ttl: Any = None, expire_at: Any = None) -> Command:
    key_b, value_b, expiry = codec.staged_put(key, value, ttl, expire_at)
    return Command(("SET", key_b, value_b, "NX", *expiry), lambda reply: reply is not None)


def setdefault(
    key: Any, value: Any, decode: bool = False, *, ttl: Any = None, expire_at: Any = None
) -> Command:
    key_b, value_b, expiry = codec.staged_put(key, value, ttl, expire_at)

    def parse(reply: Any) -> Any:
        return codec.value_to_python(value_b if reply is None else reply, decode)

    return Command(("SET", key_b, value_b, "NX", "GET", *expiry), parse)


def touch(key: Any, ttl: Any = None, expire_at: Any = None) -> Command:
    expiry = codec.staged_expiry(ttl, expire_at)
    return Command(("VT.TOUCH", codec.key_bytes(key), *expiry), lambda reply: reply == 1)


def expire_time(key: Any) -> Command:
    key_b = codec.key_bytes(key)

    def parse(reply: int) -> float | None:
        if reply == -2:
            raise codec.not_found(key_b)
        return None if reply == -1 else reply / 1_000_000

    return Command(("VT.EXPIRETIME", key_b), parse)


def get_many(keys: Iterable[Any], decode: bool = False) -> Command | list[Any]:
    keys_b = codec.keys_bytes(keys)

    def parse(reply: list[Any]) -> list[Any]:
        return [None if value is None else codec.value_to_python(value, decode) for value in reply]

    # MGET takes one key at least; no keys need no call.
    return Command(("MGET", *keys_b), parse) if keys_b else []


def delete_many(keys: Iterable[Any]) -> Command | None:
    keys_b = codec.keys_bytes(keys)
    return Command(("VT.DELMANY", *keys_b), _nothing) if keys_b else None


def list_keys(limit: int = 0, prefix: Any = "") -> Command:
    # The engine's listing: keys whose expiry has passed are listed until
    # they are removed (walks skip them); str keys, bytes where not UTF-8.
    words = ("VT.LISTKEYS", codec.unsigned(limit), codec.key_bytes(prefix))
    return Command(words, lambda reply: [codec.key_to_python(bytes(key)) for key in reply])


def get_object_id(key: Any) -> Command:
    key_b = codec.key_bytes(key)

    def parse(reply: bytes | None) -> bytes:
        if reply is None:
            raise codec.not_found(key_b)
        return bytes(reply)

    return Command(("VT.OBJECTID", key_b), parse)


def _approximate(name: str, approximate: bool) -> Command:
    return Command((name, "APPROX") if approximate else (name,), int)


def count_keys(approximate: bool = False) -> Command:
    return _approximate("VT.COUNTKEYS", approximate)


def count_unique_values(approximate: bool = False) -> Command:
    return _approximate("VT.COUNTOBJECTS", approximate)


def length() -> Command:
    # The server's live key count, kept through every commit: exact, in
    # constant time, as Store.__len__.
    return _count("DBSIZE")


def _count(*words: Any) -> Command:
    return Command(words, int)


# A long call's progress callback, as Store's long methods take it.
Progress = Callable[[int], object] | None


def _long(command: Command, progress: Progress) -> Command:
    """A long maintenance call: the server reports no steps, so ``progress``
    hears 0 once, as the call is sent."""
    if progress is not None:
        progress(0)
    return command


def sweep(*, progress: Progress = None) -> Command:
    return _long(_count("VT.SWEEP"), progress)


def sweep_keys(*, progress: Progress = None) -> Command:
    return _long(_count("VT.SWEEPKEYS"), progress)


def expire(*, progress: Progress = None) -> Command:
    return _long(_count("VT.EXPIREKEYS"), progress)


def prune(
    max_age_seconds: int = 0, max_idle_seconds: int = 0, *, progress: Progress = None
) -> Command:
    command = _count("VT.PRUNE", codec.unsigned(max_age_seconds), codec.unsigned(max_idle_seconds))
    return _long(command, progress)


def evict_lru(target_bytes: int, *, progress: Progress = None) -> Command:
    return _long(_count("VT.EVICT", codec.unsigned(target_bytes)), progress)


def enforce_size_limit(*, progress: Progress = None) -> Command:
    return _long(_count("VT.ENFORCELIMIT"), progress)


def recount_bytes(*, progress: Progress = None) -> Command:
    return _long(_count("VT.RECOUNT"), progress)


def total_bytes() -> Command:
    return _count("VT.TOTALBYTES")


def compact(*, progress: Progress = None) -> Command:
    return _long(Command(("VT.COMPACT",), _nothing), progress)


def flush() -> Command:
    return Command(("VT.FLUSH",), _nothing)


def checkpoint(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> Command:
    # A directory on the server's machine, under its --checkpoint-dir.
    return Command(("VT.CHECKPOINT", os.fsencode(path)), _nothing)


def get_health() -> Command:
    # RESP3 keeps the report's types: integers, and the ratio a double.
    return Command(("VT.HEALTH",), codec.text_map)


def verify(deep: bool = False, *, progress: Progress = None) -> Command:
    words = ("VT.VERIFY", "DEEP") if deep else ("VT.VERIFY",)
    return _long(Command(words, codec.verify_report), progress)


def store_path() -> Command:
    return Command(("VT.PATH",), os.fsdecode)


def options() -> Command:
    return Command(("VT.OPTIONS",), codec.options_from_map)


def scan(cursor: bytes, prefix: bytes, count: int) -> Command:
    """One chunk of a walk's keys: (next cursor, keys); the cursor is b"0"
    at the end. The walk reads one snapshot, taken at its first call."""

    def parse(reply: list[Any]) -> tuple[bytes, list[bytes]]:
        next_cursor, keys = reply
        return bytes(next_cursor), list(keys)

    return Command(("VT.SCAN", cursor, "PREFIX", prefix, "COUNT", count), parse)


def values_of(keys: list[bytes]) -> Command:
    """The values of a chunk of walked keys (None for one gone since)."""
    return Command(("MGET", *keys), list)
