"""put, get, delete, the mapping protocol, counts, listing and object ids."""

from __future__ import annotations

import pytest

import vantorel
from vantorel import NotFoundError, Store

# Each test of the `store` fixture runs on a Store, on a RemoteStore and on
# a Store in PostgreSQL.
STORE_KINDS = ("embedded", "remote", "postgresql")


class BytesValue(bytes):
    pass


class StrValue(str):
    pass


@pytest.mark.parametrize(
    ("value", "stored"),
    [
        (b"\x00\xffraw", b"\x00\xffraw"),
        ("h\u00e9llo \u2603", "h\u00e9llo \u2603".encode()),
        (b"", b""),
        (BytesValue(b"sub"), b"sub"),
        (StrValue("sub"), b"sub"),
    ],
    ids=["bytes", "str", "empty", "bytes-subclass", "str-subclass"],
)
def test_put_stores_bytes_of_bytes_or_str(store: Store, value: object, stored: bytes) -> None:
    store.put("key", value)
    assert store.get("key") == stored
    assert type(store.get("key")) is bytes


def test_get_decode_returns_equal_str(store: Store) -> None:
    store.put("key", "h\u00e9llo")
    assert store.get("key", decode=True) == "h\u00e9llo"
    assert store.get("key", True) == "h\u00e9llo"


@pytest.mark.parametrize(
    "value",
    [bytearray(b"v"), memoryview(b"v"), 1, None, ["v"]],
    ids=["bytearray", "memoryview", "int", "None", "list"],
)
def test_put_refuses_other_value_types(store: Store, value: object) -> None:
    with pytest.raises(TypeError, match="^value must be bytes or str$"):
        store.put("key", value)
    with pytest.raises(TypeError, match="^value must be bytes or str$"):
        store["key"] = value


def test_put_of_unencodable_str_fails_in_the_cast(store: Store) -> None:
    with pytest.raises(RuntimeError):
        store.put("key", "\ud800")
    assert "key" not in store


# The second positional argument is `decode` only when it is exactly a
# boolean; anything else, and `default=`, is the default.
GET_MISSING = {
    "key-only": ((), {}, NotFoundError),
    "decode-keyword": ((), {"decode": True}, NotFoundError),
    "positional-True": ((True,), {}, NotFoundError),
    "positional-False": ((False,), {}, NotFoundError),
    "positional-0": ((0,), {}, 0),
    "positional-None": ((None,), {}, None),
    "positional-str": (("fallback",), {}, "fallback"),
    "default-keyword": ((), {"default": b"d"}, b"d"),
    "default-keyword-None": ((), {"default": None}, None),
    "default-and-decode": ((), {"default": 5, "decode": True}, 5),
}


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"), GET_MISSING.values(), ids=GET_MISSING.keys()
)
def test_get_overload_choice_for_missing_key(
    store: Store, args: tuple, kwargs: dict, expected: object
) -> None:
    if expected is NotFoundError:
        with pytest.raises(NotFoundError, match="^Key not found: missing$"):
            store.get("missing", *args, **kwargs)
    else:
        assert store.get("missing", *args, **kwargs) == expected


def test_get_default_is_returned_as_the_same_object(store: Store) -> None:
    default = ["sentinel"]
    assert store.get("missing", default) is default
    assert store.get("missing", default=default, decode=True) is default


def test_get_with_default_returns_present_value(store: Store) -> None:
    store.put("key", "v")
    assert store.get("key", None) == b"v"
    assert store.get("key", default=None, decode=True) == "v"


def test_not_found_message_repeats_the_key_verbatim(store: Store) -> None:
    key = 'it\'s "odd" \u00e9'
    with pytest.raises(NotFoundError) as raised:
        store.get(key)
    assert raised.value.args == (f"Key not found: {key}",)


def test_delete_of_missing_key_carries_the_engine_text(store: Store) -> None:
    with pytest.raises(NotFoundError) as raised:
        store.delete("missing")
    assert raised.value.args[0].startswith("NotFound")
    assert "missing" not in raised.value.args[0]


def test_delete_removes_the_key(store: Store) -> None:
    store.put("key", "v")
    assert store.delete("key") is None
    assert store.get("key", None) is None


@pytest.mark.parametrize(
    "same_key", [b"caf\xc3\xa9", bytearray(b"caf\xc3\xa9")], ids=["bytes", "bytearray"]
)
def test_bytes_and_str_keys_address_one_entry(store: Store, same_key: bytes) -> None:
    store.put("caf\u00e9", "v1")
    assert store.get(same_key) == b"v1"
    store.put(same_key, "v2")
    assert store.get("caf\u00e9") == b"v2"
    assert store.count_keys() == 1


@pytest.mark.parametrize("key", [1, None, "\ud800"], ids=["int", "None", "lone-surrogate"])
def test_keys_of_other_types_are_refused(store: Store, key: object) -> None:
    with pytest.raises(TypeError):
        store.get(key)  # type: ignore[arg-type]


def test_decode_of_non_utf8_value_raises(store: Store) -> None:
    store.put("key", b"\xff")
    with pytest.raises(UnicodeDecodeError):
        store.get("key", decode=True)


def test_mapping_protocol(store: Store) -> None:
    store["key"] = "value"
    assert store["key"] == b"value"
    assert "key" in store
    assert "missing" not in store
    del store["key"]
    assert "key" not in store
    with pytest.raises(NotFoundError, match="^Key not found: key$"):
        store["key"]
    with pytest.raises(NotFoundError):
        del store["key"]


def test_len_and_truth_follow_the_exact_key_count(store: Store) -> None:
    assert len(store) == store.count_keys() == 0
    assert not store
    store.put("key", "v")
    store.put("key", "w")
    store.flush()
    assert len(store) == store.count_keys() == 1
    assert store


def test_counts_see_deduplication(store: Store) -> None:
    for key in ("a", "b", "c"):
        store.put(key, "shared")
    store.put("d", "own")
    assert store.count_keys() == 4
    assert store.count_unique_values() == 2
    assert isinstance(store.count_unique_values(approximate=True), int)


def test_object_ids_match_for_equal_values(store: Store) -> None:
    store.put("a", "same")
    store.put("b", "same")
    store.put("c", "other")
    object_id = store.get_object_id("a")
    assert type(object_id) is bytes and len(object_id) == 16
    assert store.get_object_id("b") == object_id
    assert store.get_object_id("c") != object_id
    with pytest.raises(NotFoundError, match="^Key not found: missing$"):
        store.get_object_id("missing")


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({}, ["a1", "a2", "b1"]),
        ({"limit": 2}, ["a1", "a2"]),
        ({"prefix": "a"}, ["a1", "a2"]),
        ({"prefix": b"b"}, ["b1"]),
        ({"limit": 1, "prefix": "a"}, ["a1"]),
        ({"prefix": "z"}, []),
    ],
    ids=["all", "limit", "prefix", "bytes-prefix", "both", "no-match"],
)
def test_list_keys(store: Store, kwargs: dict, expected: list[str]) -> None:
    for key in ("b1", "a2", "a1"):
        store.put(key, key)
    assert store.list_keys(**kwargs) == expected


def test_list_keys_refuses_negative_limit(store: Store) -> None:
    with pytest.raises(TypeError):
        store.list_keys(-1)


def test_list_keys_gives_a_key_that_is_not_utf8_as_bytes(store: Store) -> None:
    store.put(b"\xff", "v")
    store.put("caf\u00e9", "v")
    assert store.list_keys() == ["caf\u00e9", b"\xff"] == list(store.keys())


def test_retries_exhausted_raise_timed_out_error(db_path: str) -> None:
    options = vantorel.Options()
    options.max_retries = 0
    with Store.open(db_path, options) as store:
        with pytest.raises(vantorel.TimedOutError, match="Put exceeded max_retries"):
            store.put("key", "v")
        with pytest.raises(vantorel.TimedOutError, match="Delete exceeded max_retries"):
            store.delete("key")
