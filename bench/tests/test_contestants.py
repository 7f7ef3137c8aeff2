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


def _get_or_none(store, key):
    # vantorel's get raises NotFoundError where the others return None; the
    # timed loops only read keys that exist.
    try:
        return store.get(key)
    except MISSING:
        return None
