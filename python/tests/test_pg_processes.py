"""Many processes writing one store in PostgreSQL at once: each in a child
killed on a timeout; the test holds every table while they start, so that
they all queue on the same writes and race when it lets go."""

from __future__ import annotations

import collections

import pg_support

import vantorel

PROCESSES = 6
KEYS = 100
CHURNERS = 8
STEPS = 400
VALUES = 12
TIMEOUT_S = 300


def _store_url(pg_url: str, name: str) -> str:
    url = pg_support.with_store(pg_url, name)
    vantorel.open(url).close()  # the store's tables exist before they are held
    return url


def _raced(pg_url: str, url: str, call: str) -> collections.Counter[int]:
    """How many of PROCESSES processes, all let go at once, succeeded in
    `call` on each key."""
    with pg_support.writes_held(pg_url):
        workers = [pg_support.worker("race", url, call, KEYS) for _ in range(PROCESSES)]
        pg_support.wait_for_lock_waiters(pg_url, PROCESSES)
    return collections.Counter(
        k for worker in workers for k in pg_support.finished(worker, TIMEOUT_S)[0]
    )


def test_racing_add_and_pop_take_each_key_exactly_once(pg_url: str, pg_store_name: str) -> None:
    url = _store_url(pg_url, pg_store_name)
    assert _raced(pg_url, url, "add") == collections.Counter(range(KEYS))
    with vantorel.open(url) as store:
        assert len(store) == KEYS
        pg_support.assert_sound(store)
    assert _raced(pg_url, url, "pop") == collections.Counter(range(KEYS))
    with vantorel.open(url) as store:
        assert len(store) == store.count_unique_values() == 0
        pg_support.assert_sound(store)


def test_puts_and_deletes_over_shared_values_keep_every_count(
    pg_url: str, pg_store_name: str
) -> None:
    url = _store_url(pg_url, pg_store_name)
    with pg_support.writes_held(pg_url):
        workers = [
            pg_support.worker("churn", url, worker, STEPS, VALUES) for worker in range(CHURNERS)
        ]
        pg_support.wait_for_lock_waiters(pg_url, CHURNERS)
    model: dict[str, str] = {}
    for worker in workers:
        model.update(pg_support.finished(worker, TIMEOUT_S)[0])
    with vantorel.open(url) as store:
        pg_support.assert_sound(store)
        assert len(store) == store.count_keys() == len(model)
        assert {key: store.get(key, decode=True) for key in model} == model
        assert store.count_unique_values() == len(set(model.values()))
        shared = collections.Counter(store.get_object_id(key) for key in model)
        assert sorted(shared.values()) == sorted(collections.Counter(model.values()).values())
