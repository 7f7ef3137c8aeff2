import threading

import contestants
import pytest

try:
    from vantorel import NotFoundError

    MISSING: tuple = (NotFoundError,)
except ImportError:
    MISSING = ()


@pytest.fixture(params=sorted(contestants.MODULES))
def store(request, tmp_path):
    try:
        module = contestants.load(request.param)
    except ImportError as error:
        pytest.skip(f"{request.param} not installed: {error}")
    opened = module.open_store(tmp_path / "db")
    yield opened
    opened.close()


def test_put_get_overwrite_delete(store):
    store.put(b"k", b"v1")
    store.put(b"same", b"v1")
    store.put(b"k", b"v2")
    assert (store.get(b"k"), store.get(b"same")) == (b"v2", b"v1")
    store.delete(b"k")
    assert _get_or_none(store, b"k") is None


def test_a_thread_handle_sees_the_same_data(store):
    store.put(b"k", b"v")
    handle = store.for_thread()
    seen = []
    worker = threading.Thread(target=lambda: seen.append(handle.get(b"k")))
    worker.start()
    worker.join()
    assert seen == [b"v"]


def test_batched_reads_walks_and_listings_see_every_key(store):
    store.put_batch([(b"b", b"2"), (b"a", b"1"), (b"c", b"1")])
    expected = {b"a": b"1", b"b": b"2", b"c": b"1"}
    # Duplicates and a missing key keep their places.
    assert store.get_batch([b"c", b"missing", b"a", b"a"]) == [b"1", None, b"1", b"1"]
    assert store.for_thread().get_batch([b"b"]) == [b"2"]
    assert {_as_bytes(key): value for key, value in store.items()} == expected
    # Listed keys read back through get, as the listing workload reads them.
    assert {_as_bytes(key): store.get(key) for key in store.list_keys()} == expected


def _as_bytes(key):
    # vantorel lists and walks keys as str.
    return key.encode() if isinstance(key, str) else key


def _get_or_none(store, key):
    # vantorel's get raises NotFoundError where the others return None; the
    # timed loops only read keys that exist.
    try:
        return store.get(key)
    except MISSING:
        return None
