"""Hostile input: odd keys and values, wrong types, unusable paths and
extreme options each give a clear error or a sound result, and leave the
store's records consistent."""

from __future__ import annotations

import contextlib
import os
import random
import subprocess
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
import store_invariants
import vantorel
from vantorel import Store


@pytest.fixture
def checked_store(db_path: str) -> Iterator[Store]:
    """A store whose records are checked once the test closed it."""
    with vantorel.open(db_path) as opened:
        yield opened
    assert store_invariants.violations(db_path) == []


def test_empty_key_and_value_are_ordinary_entries(checked_store: Store) -> None:
    checked_store.put(b"", b"")
    checked_store.put("other", "")
    assert checked_store.get(b"") == b""
    assert checked_store.get_object_id("") == checked_store.get_object_id("other")
    assert checked_store.list_keys() == ["", "other"]
    checked_store.delete("")
    assert checked_store.get("", None) is None
    assert checked_store.list_keys() == ["other"]


def test_64_mib_value_round_trips_shares_and_is_reclaimed(checked_store: Store) -> None:
    big = bytes(range(256)) * (64 * 1024 * 1024 // 256)
    checked_store.put("big", big)
    checked_store.put("copy", big)
    assert checked_store.get("copy") == big
    assert checked_store.count_unique_values() == 1
    checked_store.put("big", "small")
    checked_store.delete("copy")
    assert checked_store.total_bytes == len("small")


def test_keys_of_every_byte_value(checked_store: Store) -> None:
    keys = [bytes([byte]) for byte in range(256)]
    keys += [bytes(range(256)), bytes(range(255, -1, -1)), b"\x00" * 64, b"a\x00b"]
    for index, key in enumerate(keys):
        checked_store.put(key, b"value %d" % (index % 7))
    assert checked_store.count_keys() == len(keys)
    for index, key in enumerate(keys):
        assert checked_store.get(key) == b"value %d" % (index % 7), key
    assert checked_store.get("a\x00b") == checked_store.get(b"a\x00b")
    for key in keys[::2]:
        checked_store.delete(key)
    assert checked_store.count_keys() == len(keys[1::2])
    assert all(checked_store.get(key, None) is None for key in keys[::2])


@pytest.mark.parametrize(
    "key",
    [b"\xff", b"\xc3", b"ok\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80"],
    ids=["ff", "truncated", "stray-continuation", "encoded-surrogate", "past-u10ffff"],
)
def test_non_utf8_key_is_listed_as_bytes_and_leaves_store_intact(
    checked_store: Store, key: bytes
) -> None:
    checked_store.put("plain", "v")
    checked_store.put(key, "w")
    assert set(checked_store.list_keys()) == {"plain", key}
    assert checked_store.get(key) == b"w"
    assert checked_store.list_keys(prefix="plain") == ["plain"]
    assert checked_store.count_keys() == 2
    checked_store.delete(key)
    assert checked_store.list_keys() == ["plain"]


def _delitem(store: Store, key: object) -> None:
    del store[key]  # type: ignore[arg-type]


WRONG_TYPES: dict[str, Callable[[Store], object]] = {
    "put-key-int": lambda s: s.put(1, b"v"),  # type: ignore[arg-type]
    "put-value-int": lambda s: s.put(b"key", 1),  # type: ignore[arg-type]
    "put-value-none": lambda s: s.put(b"key", None),  # type: ignore[arg-type]
    "put-value-list": lambda s: s.put(b"key", [b"v"]),  # type: ignore[arg-type]
    "get-key-float": lambda s: s.get(1.5),  # type: ignore[arg-type]
    "delete-key-none": lambda s: s.delete(None),  # type: ignore[arg-type]
    "object-id-key-list": lambda s: s.get_object_id([b"key"]),  # type: ignore[arg-type]
    "list-keys-limit-str": lambda s: s.list_keys("3"),  # type: ignore[arg-type]
    "list-keys-prefix-int": lambda s: s.list_keys(0, 5),  # type: ignore[arg-type]
    "count-keys-flag-str": lambda s: s.count_keys("yes"),  # type: ignore[arg-type]
    "prune-age-str": lambda s: s.prune("1"),  # type: ignore[arg-type]
    "evict-target-none": lambda s: s.evict_lru(None),  # type: ignore[arg-type]
    "setitem-value-int": lambda s: s.__setitem__(b"key", 3),  # type: ignore[arg-type]
    "getitem-key-none": lambda s: s[None],  # type: ignore[index]
    "contains-int": lambda s: 5 in s,  # type: ignore[operator]
    "delitem-float": lambda s: _delitem(s, 1.0),
}


@pytest.mark.parametrize("call", WRONG_TYPES.values(), ids=WRONG_TYPES.keys())
def test_wrong_types_raise_type_error_and_change_nothing(
    checked_store: Store, call: Callable[[Store], object]
) -> None:
    checked_store.put(b"key", b"before")
    with pytest.raises(TypeError):
        call(checked_store)
    assert checked_store.get(b"key") == b"before"
    assert checked_store.count_keys() == 1


WRONG_OPEN_TYPES: dict[str, Callable[[str], object]] = {
    "store-path-int": lambda path: Store.open(123),  # type: ignore[arg-type]
    "store-options-str": lambda path: Store.open(path, "options"),  # type: ignore[arg-type]
    "package-path-none": lambda path: vantorel.open(None),  # type: ignore[arg-type]
    "package-options-int": lambda path: vantorel.open(path, 5),  # type: ignore[arg-type]
}


@pytest.mark.parametrize("call", WRONG_OPEN_TYPES.values(), ids=WRONG_OPEN_TYPES.keys())
def test_open_with_wrong_types_raises_type_error(
    db_path: str, call: Callable[[str], object]
) -> None:
    with pytest.raises(TypeError):
        call(db_path)
    assert not os.path.exists(db_path)


@contextlib.contextmanager
def read_only(directory: Path) -> Iterator[None]:
    """Makes `directory` refuse new entries, for root too: permission bits do
    not stop root, the immutable attribute does."""
    directory.chmod(0o555)
    immutable = os.geteuid() == 0
    if immutable and subprocess.run(["chattr", "+i", str(directory)], check=False).returncode != 0:
        directory.chmod(0o755)
        pytest.skip("cannot make a directory read-only for root on this file system")
    try:
        yield
    finally:
        if immutable:
            subprocess.run(["chattr", "-i", str(directory)], check=True)
        directory.chmod(0o755)


def test_path_that_is_a_regular_file_raises(tmp_path: Path) -> None:
    path = tmp_path / "file"
    path.write_bytes(b"not a store")
    for target in (path, path / "store"):
        with pytest.raises(vantorel.VantorelError):
            vantorel.open(target)
    assert path.read_bytes() == b"not a store"


def test_read_only_empty_directory_raises(tmp_path: Path) -> None:
    path = tmp_path / "store"
    path.mkdir()
    with read_only(path), pytest.raises(vantorel.VantorelError):
        vantorel.open(path)


def test_read_only_store_raises_and_opens_again_when_writable(tmp_path: Path) -> None:
    path = tmp_path / "store"
    with vantorel.open(path) as store:
        store.put("key", "value")
    with read_only(path), pytest.raises(vantorel.VantorelError):
        vantorel.open(path)
    with vantorel.open(path) as store:
        assert store.get("key") == b"value"
    assert store_invariants.violations(path) == []


# Every case runs without a lock wait: crossed waits then come back at once
# as conflicts to retry instead of each waiting out the default timeout.
EXTREME_OPTIONS: dict[str, dict[str, object]] = {
    "no-lock-wait": {},
    # Jitter factors drawn from [-1.5, 3.5).
    "jitter-5": {"retry_jitter_factor": 5.0},
    "negative-retries": {"max_retries": -1},
    "no-cache-no-bloom": {"block_cache_bytes": 0, "bloom_bits_per_key": 0},
    "negative-bloom": {"bloom_bits_per_key": -5},
}
KEYS = [b"k%d" % index for index in range(5)]
VALUES = [b"shared-%d" % index for index in range(3)]


def contend(store: Store, seed: int) -> list[str]:
    """Puts and deletes on a few shared keys; returns the errors met, which
    may only be exhausted retries."""
    rng = random.Random(seed)
    errors = []
    for _ in range(150):
        key = rng.choice(KEYS)
        try:
            if rng.random() < 0.3:
                store.delete(key)
            else:
                store.put(key, rng.choice(VALUES))
        except vantorel.NotFoundError:
            pass
        except vantorel.TimedOutError as error:
            errors.append(str(error))
    return errors


@pytest.mark.parametrize("overrides", EXTREME_OPTIONS.values(), ids=EXTREME_OPTIONS.keys())
def test_extreme_options_under_contention_give_sound_results(
    db_path: str, overrides: dict[str, object]
) -> None:
    options = vantorel.Options()
    options.lock_timeout_ms = 0
    for name, value in overrides.items():
        setattr(options, name, value)
    with Store.open(db_path, options) as store:
        with ThreadPoolExecutor(4) as pool:
            errors = [e for found in pool.map(contend, [store] * 4, range(4)) for e in found]
        assert all(error.endswith("exceeded max_retries") for error in errors), errors
        stored = {key: store.get(key, None) for key in KEYS}
    assert set(stored.values()) <= {None, *VALUES}
    if options.max_retries <= 0:
        assert set(stored.values()) == {None}
    assert store_invariants.violations(db_path) == []
