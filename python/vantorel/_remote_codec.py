"""Arguments of the Store's methods as the server's command words, and its
replies as the Store's results.

Values and expiries are converted by the binding itself: they are staged on
a WriteBatch, which checks them exactly as Store.put does (the same
exceptions and messages), and read back as bytes and microseconds.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from ._vantorel import NotFoundError, Options, WriteBatch

# What a parameter of keys expects, as the Store says it.
EXPECTED_KEYS = "keys must be an iterable of keys"
EXPECTED_ITEMS = "items must be a mapping or an iterable of (key, value) pairs"
EXPECTED_PAIR = "items must be (key, value) pairs"


def key_bytes(key: object) -> bytes:
    """A key as the Store takes it: bytes as they are, str as UTF-8,
    bytearray copied; TypeError otherwise."""
    if isinstance(key, bytes):
        return key
    if isinstance(key, str):
        try:
            return key.encode()
        except UnicodeEncodeError:
            raise TypeError("key must be str, bytes or bytearray") from None
    if isinstance(key, bytearray):
        return bytes(key)
    raise TypeError("key must be str, bytes or bytearray")


def key_text(key: bytes) -> str:
    """A key in a message, its undecodable bytes escaped (as the binding
    shows engine texts)."""
    return key.decode("utf-8", "backslashreplace")


def key_to_python(key: bytes) -> str | bytes:
    """A walked key: str when it is UTF-8, else bytes."""
    try:
        return key.decode()
    except UnicodeDecodeError:
        return key


def value_to_python(value: bytes, decode: bool) -> bytes | str:
    return value.decode() if decode else bytes(value)


def not_found(key: bytes) -> NotFoundError:
    return NotFoundError(f"Key not found: {key_text(key)}")


def expiry_words(ttl_us: int, expire_at_us: int) -> list[Any]:
    """SET's expiry options for an expiry in microseconds (0: none), the
    server's own units beside Redis's PX and PXAT."""
    if ttl_us:
        return ["PXUS", ttl_us]
    if expire_at_us:
        return ["PXATUS", expire_at_us]
    return []


def staged_put(
    key: object, value: object, ttl: object, expire_at: object
) -> tuple[bytes, bytes, list[Any]]:
    """(key, value, expiry words) of a put, checked as Store.put checks it."""
    batch = WriteBatch()
    batch.put(key, value, ttl=ttl, expire_at=expire_at)  # type: ignore[arg-type]
    [(key_b, value_b, ttl_us, expire_at_us)] = batch._operations()
    assert value_b is not None  # a put's
    return key_b, value_b, expiry_words(ttl_us, expire_at_us)


def staged_expiry(ttl: object, expire_at: object) -> list[Any]:
    """The expiry words of touch's arguments, checked as Store.touch does."""
    return staged_put(b"", b"", ttl, expire_at)[2]


def reject_text(collection: object, expected: str) -> None:
    """TypeError for text where a collection is expected, as the Store
    refuses it (iterating would take it apart into characters)."""
    if isinstance(collection, (str, bytes, bytearray)):
        raise TypeError(f"{expected}, not {type(collection).__name__}")


def keys_bytes(keys: Iterable[object]) -> list[bytes]:
    reject_text(keys, EXPECTED_KEYS)
    return [key_bytes(key) for key in keys]


def batch_of_pairs(items: object, ttl: object, expire_at: object) -> WriteBatch:
    """A WriteBatch of put_many's items, every one checked as the Store
    checks it, before anything is sent."""
    staged_expiry(ttl, expire_at)
    reject_text(items, EXPECTED_ITEMS)
    pairs = items.items() if isinstance(items, Mapping) else items
    batch = WriteBatch()
    for item in pairs:  # type: ignore[attr-defined]
        reject_text(item, EXPECTED_PAIR)
        pair = tuple(item)
        if len(pair) != 2:
            raise TypeError(EXPECTED_PAIR)
        batch.put(pair[0], pair[1], ttl=ttl, expire_at=expire_at)  # type: ignore[arg-type]
    return batch


def batch_commands(batch: WriteBatch) -> list[list[Any]]:
    """The commands of one MULTI ... EXEC applying ``batch`` in order."""
    commands: list[list[Any]] = []
    for key, value, ttl_us, expire_at_us in batch._operations():
        if value is None:
            # Inside MULTI, VT.DELMANY is Store.write's delete: a missing
            # key fails the whole batch (DEL keeps Redis's answer, 0).
            commands.append(["VT.DELMANY", key])
        else:
            commands.append(["SET", key, value, *expiry_words(ttl_us, expire_at_us)])
    return commands


def unsigned(value: object) -> int:
    """An integer argument as the Store takes it: 0 to 2**64 - 1, never a
    float or a bool."""
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 2**64:
        raise TypeError(f"expected an integer from 0 to 2**64 - 1, not {value!r}")
    return value


def text_map(reply: dict[Any, Any]) -> dict[str, Any]:
    """A RESP3 map with str names, nested maps and arrays converted alike,
    bulk texts decoded."""
    return {_text(name): _plain(value) for name, value in reply.items()}


VERIFY_COUNTS = ("keys_checked", "objects_checked", "bytes_checked", "dangling_keys")


def verify_report(reply: dict[Any, Any]) -> dict[str, Any]:
    """VT.VERIFY's map as Store.verify's dict."""
    report = {_text(name): value for name, value in reply.items()}
    result: dict[str, Any] = {name: int(report[name]) for name in VERIFY_COUNTS}
    result["problems"] = [_problem(problem) for problem in report["problems"]]
    result["problem_counts"] = {
        _text(kind): int(count) for kind, count in report["problem_counts"].items()
    }
    return result


def _problem(reply: dict[Any, Any]) -> dict[str, str]:
    # A problem names a key, or else an object by its id in hex.
    problem = {_text(name): value for name, value in reply.items()}
    entry = {"kind": _text(problem["kind"])}
    if problem.get("key"):
        entry["key"] = _text(problem["key"])
    else:
        object_id = bytes(problem.get("object_id") or b"")
        entry["object_id"] = object_id.decode() if _is_hex(object_id) else object_id.hex()
    return entry


def _is_hex(text: bytes) -> bool:
    return len(text) == 32 and all(c in b"0123456789abcdef" for c in text)


def options_from_map(reply: dict[Any, Any]) -> Options:
    """The server's VT.OPTIONS as an Options object; names this client does
    not know are left out."""
    options = Options()
    for name, value in text_map(reply).items():
        if isinstance(getattr(Options, name, None), property):
            setattr(options, name, type(getattr(options, name))(value))
    return options


def _text(value: Any) -> Any:
    return value.decode("utf-8", "backslashreplace") if isinstance(value, bytes) else value


def _plain(value: Any) -> Any:
    if isinstance(value, dict):
        return text_map(value)
    if isinstance(value, list):
        return [_plain(item) for item in value]
    return _text(value)
