"""Keys that expire: the ttl= and expire_at= keywords, touch, expire_time,
expire, and how reads, counts, sweeps, readers and copies treat expired keys.

Times well in the past or future stand in for waiting: a key put with
expire_at=PAST is expired at once, one with FUTURE never is during a test.
"""

from __future__ import annotations

import datetime
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
import store_invariants
from test_maintenance import HEALTH_KEYS

import vantorel
from vantorel import Store

# Each test of the `store` fixture runs on a Store, on a RemoteStore and on
# a Store in PostgreSQL.
STORE_KINDS = ("embedded", "remote", "postgresql")

PAST = 1_000_000_000  # 2001-09-09
FUTURE = 4_102_444_800  # 2100-01-01
UTC = datetime.timezone.utc
HOUR = 3600


def ttl_window(before: float, ttl: float = HOUR) -> Callable[[float | None], bool]:
    """True for an expiry set with `ttl` by a write made after `before`."""
    return lambda expiry: expiry is not None and before + ttl <= expiry <= time.time() + ttl


def readable(store: Store, key: str) -> bytes | None:
    """The key's value when every read agrees it has one, else None; fails
    when the reads disagree."""
    views = {
        "get": store.get(key, None),
        "in": store[key] if key in store else None,
        "keys": store[key] if key in store.keys() else None,
        "items": dict(store.items()).get(key),
        "get_many": store.get_many([key])[0],
    }
    assert len(set(views.values())) == 1, views
    return views["get"]


# Steps on key "k" of a new store, the value it then reads as (None:
# absent), and its expire_time: None for none, a number, a check, or
# "missing" for NotFoundError.
EXPIRY_CASES: dict[str, tuple[Callable[[Store], Any], bytes | None, Any]] = {
    "no-expiry": (lambda s: s.put("k", b"v"), b"v", None),
    "ttl": (lambda s: s.put("k", b"v", ttl=HOUR), b"v", "ttl"),
    "ttl-float": (lambda s: s.put("k", b"v", ttl=HOUR + 0.5), b"v", "ttl+0.5"),
    "expire-at-future-timestamp": (lambda s: s.put("k", b"v", expire_at=FUTURE), b"v", FUTURE),
    "expire-at-future-float": (
        lambda s: s.put("k", b"v", expire_at=FUTURE + 0.25),
        b"v",
        FUTURE + 0.25,
    ),
    "expire-at-future-datetime": (
        lambda s: s.put("k", b"v", expire_at=datetime.datetime(2100, 1, 1, tzinfo=UTC)),
        b"v",
        FUTURE,
    ),
    "expire-at-datetime-in-another-zone": (
        lambda s: s.put(
            "k",
            b"v",
            expire_at=datetime.datetime(
                2100, 1, 1, 1, 0, 0, 500, tzinfo=datetime.timezone(datetime.timedelta(hours=1))
            ),
        ),
        b"v",
        FUTURE + 0.0005,
    ),
    "expire-at-past-timestamp": (lambda s: s.put("k", b"v", expire_at=PAST), None, "missing"),
    "expire-at-past-datetime": (
        lambda s: s.put("k", b"v", expire_at=datetime.datetime(2001, 1, 1, tzinfo=UTC)),
        None,
        "missing",
    ),
    "expire-at-before-the-epoch": (lambda s: s.put("k", b"v", expire_at=-5), None, "missing"),
    "touch-longer": (
        lambda s: (s.put("k", b"v", ttl=60), s.touch("k", expire_at=FUTURE)),
        b"v",
        FUTURE,
    ),
    "touch-shorter": (
        lambda s: (s.put("k", b"v", expire_at=FUTURE), s.touch("k", expire_at=PAST)),
        None,
        "missing",
    ),
    "touch-ttl": (lambda s: (s.put("k", b"v"), s.touch("k", HOUR)), b"v", "ttl"),
    "touch-removes": (lambda s: (s.put("k", b"v", expire_at=FUTURE), s.touch("k")), b"v", None),
    "overwrite-without-expiry": (
        lambda s: (s.put("k", b"v", expire_at=FUTURE), s.put("k", b"w")),
        b"w",
        None,
    ),
    "setitem-removes-expiry": (
        lambda s: (s.put("k", b"v", expire_at=FUTURE), s.__setitem__("k", b"w")),
        b"w",
        None,
    ),
    "overwrite-expired": (
        lambda s: (s.put("k", b"v", expire_at=PAST), s.put("k", b"w", ttl=HOUR)),
        b"w",
        "ttl",
    ),
    "delete": (lambda s: (s.put("k", b"v", expire_at=FUTURE), s.delete("k")), None, "missing"),
    "delete-expired": (
        lambda s: (s.put("k", b"v", expire_at=PAST), s.delete("k")),
        None,
        "missing",
    ),
    "delete-then-put-has-no-expiry": (
        lambda s: (s.put("k", b"v", expire_at=FUTURE), s.delete("k"), s.put("k", b"w")),
        b"w",
        None,
    ),
    "batch-put": (lambda s: s.put_many({"k": b"v"}, expire_at=FUTURE), b"v", FUTURE),
    "batch-put-past": (lambda s: s.put_many([("k", b"v")], expire_at=PAST), None, "missing"),
}


@pytest.mark.parametrize(
    ("steps", "value", "expiry"), EXPIRY_CASES.values(), ids=EXPIRY_CASES.keys()
)
def test_expiry_cases(store: Store, steps, value: bytes | None, expiry: Any) -> None:
    before = time.time()
    steps(store)
    assert readable(store, "k") == value
    if expiry == "missing":
        with pytest.raises(vantorel.NotFoundError, match="^Key not found: k$"):
            store.expire_time("k")
    elif isinstance(expiry, str):
        assert ttl_window(before, HOUR + float(expiry[3:] or 0))(store.expire_time("k"))
    else:
        assert store.expire_time("k") == expiry
    assert store.verify()["problems"] == []


def test_expired_keys_count_until_removed(store: Store) -> None:
    store.put("live", b"1", expire_at=FUTURE)
    store.put("gone", b"2", expire_at=PAST)
    assert "gone" not in store and store.touch("gone", ttl=HOUR) is False
    assert (store.count_keys(), len(store.list_keys())) == (2, 2)
    assert list(store.keys()) == ["live"]
    assert store.expire() == 1
    assert (store.count_keys(), store.list_keys()) == (1, ["live"])


BAD_EXPIRIES = {
    "both": ({"ttl": 1, "expire_at": FUTURE}, TypeError, "give ttl or expire_at, not both"),
    "ttl-zero": ({"ttl": 0}, ValueError, "ttl must be positive, not 0"),
    "ttl-negative": ({"ttl": -1.5}, ValueError, "ttl must be positive"),
    "ttl-nan": ({"ttl": float("nan")}, ValueError, "ttl must be positive"),
    "ttl-infinite": ({"ttl": float("inf")}, ValueError, "ttl must be finite"),
    "ttl-huge": ({"ttl": 10**20}, ValueError, "ttl is out of range"),
    "ttl-bool": ({"ttl": True}, TypeError, "ttl must be a number of seconds .* not bool"),
    "ttl-str": ({"ttl": "60"}, TypeError, "not str"),
    "ttl-timedelta": ({"ttl": datetime.timedelta(seconds=5)}, TypeError, "not datetime.timedelta"),
    "naive-datetime": (
        {"expire_at": datetime.datetime(2100, 1, 1)},
        ValueError,
        "expire_at must be a datetime with a timezone",
    ),
    "date": ({"expire_at": datetime.date(2100, 1, 1)}, TypeError, "not datetime.date"),
    "expire-at-str": ({"expire_at": "2100-01-01"}, TypeError, "UNIX timestamp"),
    "expire-at-bool": ({"expire_at": False}, TypeError, "not bool"),
    "expire-at-nan": ({"expire_at": float("nan")}, ValueError, "expire_at must be finite"),
    "expire-at-huge": ({"expire_at": 1e300}, ValueError, "expire_at is out of range"),
}


@pytest.mark.parametrize(
    ("keywords", "error", "message"), BAD_EXPIRIES.values(), ids=BAD_EXPIRIES.keys()
)
def test_bad_expiry_is_refused_before_anything_is_written(
    store: Store, keywords: dict, error: type, message: str
) -> None:
    with pytest.raises(error, match=message):
        store.put("k", b"v", **keywords)
    assert store.count_keys() == 0


# Every method taking the keywords refuses through the same conversion.
TAKING_EXPIRY = {
    "put": lambda s, kw: s.put("k", b"v", **kw),
    "put_many": lambda s, kw: s.put_many({"k": b"v"}, **kw),
    "batch-put": lambda s, kw: vantorel.WriteBatch().put("k", b"v", **kw),
    "add": lambda s, kw: s.add("k", b"v", **kw),
    "setdefault": lambda s, kw: s.setdefault("k", b"v", **kw),
    "touch": lambda s, kw: s.touch("k", **kw),
    "memoize": lambda s, kw: s.memoize(**kw),
}


@pytest.mark.parametrize("call", TAKING_EXPIRY.values(), ids=TAKING_EXPIRY.keys())
def test_every_method_checks_the_expiry(store: Store, call) -> None:
    store.put("k", b"old", expire_at=FUTURE)
    with pytest.raises(TypeError, match="not both"):
        call(store, {"ttl": 1, "expire_at": FUTURE})
    with pytest.raises(ValueError, match="naive"):
        call(store, {"expire_at": datetime.datetime(2100, 1, 1)})
    assert (store.get("k"), store.expire_time("k")) == (b"old", FUTURE)


def test_tiny_ttl_still_expires_the_key(store: Store) -> None:
    store.put("k", b"v", ttl=1e-9)  # a microsecond, not "no expiry"
    time.sleep(0.01)
    assert "k" not in store


def test_batch_put_stages_each_key_with_its_own_expiry(store: Store) -> None:
    with store.batch() as batch:
        batch.put("a", b"same", expire_at=PAST)
        batch.put("b", b"same", expire_at=FUTURE)
        batch.put("c", b"same")
    assert [store.get(k, None) for k in "abc"] == [None, b"same", b"same"]
    assert (store.expire_time("b"), store.expire_time("c")) == (FUTURE, None)
    assert store.count_unique_values() == 1


@pytest.mark.parametrize("gc", [True, False], ids=["gc", "no-gc"])
def test_shared_object_stays_until_its_last_key_goes(db_path: str, gc: bool) -> None:
    with vantorel.open(db_path, enable_gc=gc) as store:
        store.put("first", b"shared", expire_at=PAST)
        store.put("second", b"shared", expire_at=FUTURE)
        store.sweep()
        assert store.get("second") == b"shared"
        assert (store.count_keys(), store.count_unique_values()) == (1, 1)
        store.touch("second", expire_at=PAST)
        store.sweep()
        assert (store.count_keys(), store.count_unique_values()) == (0, 0)
        assert store.verify()["problems"] == []


# Method, and the count it returns with and without gc, for two expired
# keys of their own objects beside a live key and a key without expiry.
REMOVERS = {
    "expire": ("expire", 2, 2),
    # Objects, those the keys' removal reclaimed (with gc) included.
    "sweep": ("sweep", 2, 2),
    "sweep_keys": ("sweep_keys", 2, 2),
}


@pytest.mark.parametrize("gc", [True, False], ids=["gc", "no-gc"])
@pytest.mark.parametrize(
    ("method", "with_gc", "without_gc"), REMOVERS.values(), ids=REMOVERS.keys()
)
def test_removing_expired_keys_reclaims_their_objects(
    db_path: str, gc: bool, method: str, with_gc: int, without_gc: int
) -> None:
    with vantorel.open(db_path, enable_gc=gc) as store:
        store.put_many({"old1": b"one", "old2": b"two"}, expire_at=PAST)
        store.put("live", b"live", expire_at=FUTURE)
        store.put("plain", b"plain")
        assert getattr(store, method)() == (with_gc if gc else without_gc)
        assert sorted(store.list_keys()) == ["live", "plain"]
        store.sweep()  # orphans left without gc
        assert store.get_health()["total_objects"] == 2
        assert store.verify()["problems"] == []
    assert store_invariants.violations(db_path, gc=gc) == []


def test_add_and_setdefault_store_onto_an_expired_key(store: Store) -> None:
    before = time.time()
    store.put_many({"a": b"old", "s": b"old"}, expire_at=PAST)
    assert store.add("a", b"new", ttl=HOUR) is True
    assert store.setdefault("s", b"new", expire_at=FUTURE) == b"new"
    assert (store.get("a"), store.get("s")) == (b"new", b"new")
    assert ttl_window(before)(store.expire_time("a"))
    assert store.expire_time("s") == FUTURE


def test_a_key_that_keeps_its_value_keeps_its_expiry(store: Store) -> None:
    store.put("k", b"v", expire_at=FUTURE)
    assert store.add("k", b"other", ttl=5) is False
    assert store.setdefault("k", b"other") == b"v"
    assert store.expire_time("k") == FUTURE


def test_memoize_stores_results_with_the_expiry_and_recomputes_expired_ones(
    store: Store,
) -> None:
    calls = []

    @store.memoize(name="double", ttl=HOUR)
    def double(x: int) -> int:
        calls.append(x)
        return 2 * x

    before = time.time()
    assert (double(4), double(4)) == (8, 8)
    key = double.cache_key(4)
    assert ttl_window(before)(store.expire_time(key))
    store.touch(key, expire_at=PAST)
    assert double(4) == 8
    assert calls == [4, 4]
    assert ttl_window(before)(store.expire_time(key))


def test_memoize_with_a_fixed_expiry(store: Store) -> None:
    @store.memoize(name="name", expire_at=datetime.datetime(2100, 1, 1, tzinfo=UTC))
    def name(x: int) -> str:
        return str(x)

    name(1)
    assert store.expire_time(name.cache_key(1)) == FUTURE


@pytest.mark.embedded_only("a reader opens the store's directory, which the server holds")
def test_a_reader_opened_after_the_first_expiry_sees_expiries(store: Store) -> None:
    store.put("live", b"1", expire_at=FUTURE)
    store.put("gone", b"2", expire_at=PAST)
    with vantorel.open(store.path, read_only=True) as reader:
        assert (reader.expire_time("live"), "gone" in reader) == (FUTURE, False)
        store.put("later", b"3", expire_at=PAST)
        store.touch("live")
        reader.refresh()
        assert ("later" in reader, reader.expire_time("live")) == (False, None)
        for write in (lambda: reader.touch("live", ttl=5), reader.expire):
            with pytest.raises(vantorel.ReadOnlyError):
                write()


@pytest.mark.rocksdb_only("a checkpoint copies the store's directory")
def test_a_checkpoint_keeps_the_expiries(store: Store, tmp_path: Path) -> None:
    store.put("live", b"1", expire_at=FUTURE)
    store.put("gone", b"2", expire_at=PAST)
    store.put("plain", b"3")
    store.checkpoint(tmp_path / "copy")
    with vantorel.open(tmp_path / "copy") as copy:
        assert [copy.expire_time(k) for k in ("live", "plain")] == [FUTURE, None]
        assert list(copy.keys()) == ["live", "plain"]
        assert copy.count_keys() == 3
        assert copy.expire() == 1
        assert copy.verify()["problems"] == []


def _void_batch(store: Store) -> None:
    batch = vantorel.WriteBatch()
    batch.put("n", b"1", ttl=5)
    batch.delete("absent")
    with pytest.raises(vantorel.NotFoundError):
        store.write(batch)


# Calls that store no expiry leave a store with the families it always had.
WITHOUT_EXPIRY = {
    "put": lambda s: s.put("a", b"1"),
    "add-setdefault": lambda s: (s.add("a", b"1"), s.setdefault("b", b"2")),
    "put_many": lambda s: s.put_many({"a": b"1"}),
    "touch-removing-nothing": lambda s: (s.put("a", b"1"), s.touch("a")),
    "expire-sweep": lambda s: (s.put("a", b"1"), s.expire(), s.sweep(), s.sweep_keys()),
    "expire_time": lambda s: (s.put("a", b"1"), s.expire_time("a")),
    # Calls that ask for an expiry but store none.
    "touch-missing-key": lambda s: s.touch("absent", ttl=5),
    "add-onto-a-present-key": lambda s: (s.put("a", b"1"), s.add("a", b"2", ttl=5)),
    "batch-refused": _void_batch,
}


@pytest.mark.parametrize("steps", WITHOUT_EXPIRY.values(), ids=WITHOUT_EXPIRY.keys())
def test_a_store_without_expiries_keeps_its_families(db_path: str, steps) -> None:
    with vantorel.open(db_path) as store:
        steps(store)
    assert store_invariants.family_names(db_path) == list(store_invariants.FAMILIES)
    with vantorel.open(db_path) as store:
        store.put("b", b"2", ttl=HOUR)
    assert store_invariants.family_names(db_path) == [
        *store_invariants.FAMILIES,
        *store_invariants.EXPIRY_FAMILIES,
    ]
    assert store_invariants.violations(db_path) == []


def test_verify_finds_an_expiry_of_an_absent_key(db_path: str) -> None:
    with vantorel.open(db_path) as store:
        store.put("k", b"v", expire_at=FUTURE)
    store_invariants.write_raw(
        db_path, "vantorel_key_expiry", b"ghost", FUTURE.to_bytes(8, "little")
    )
    assert store_invariants.violations(db_path) == [
        "expiry of absent key b'ghost'",
        "no expiry index entry for b'ghost'",
    ]
    with vantorel.open(db_path) as store:
        assert store.verify()["problems"] != []


def test_the_health_report_counts_keys_with_an_expiry_and_expired_ones(store: Store) -> None:
    store.put("live", b"1", expire_at=FUTURE)
    store.put("gone", b"2", expire_at=PAST)
    store.put("plain", b"3")
    health = store.get_health()
    assert (health["keys_with_expiry"], health["expired_keys"]) == (2, 1)
    assert list(health) == HEALTH_KEYS
