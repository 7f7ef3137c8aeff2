"""Store.memoize: which calls share an entry, what is stored, and what is
refused."""

from __future__ import annotations

import asyncio
import os
import pickle
import subprocess
import sys
import textwrap
from collections.abc import Callable
from typing import Any

import pytest

import vantorel

# Each test of the `store` fixture runs on a Store and on a RemoteStore.
STORE_KINDS = ("embedded", "remote")


class Counted:
    """A function that counts its calls and returns what it is given."""

    def __init__(self) -> None:
        self.calls = 0

    def __call__(self, a: Any, b: Any = 2, *, verbose: bool = False) -> Any:
        self.calls += 1
        return [a, b]


def memoized(store: vantorel.Store, **settings: Any) -> tuple[Counted, Callable[..., Any]]:
    counted = Counted()

    def function(a: Any, b: Any = 2, *, verbose: bool = False) -> Any:
        return counted(a, b, verbose=verbose)

    return counted, store.memoize(**settings)(function)


def test_a_call_is_computed_once_and_read_back(store: vantorel.Store) -> None:
    counted, function = memoized(store)
    assert function(1) == [1, 2]
    assert function(1) == [1, 2]
    assert counted.calls == 1
    assert pickle.loads(store.get(function.cache_key(1))) == [1, 2]


@pytest.mark.parametrize(
    ("calls", "typed", "one_entry"),
    [
        ([((1,), {}), ((1, 2), {}), ((), {"a": 1, "b": 2}), ((1,), {"b": 2})], False, True),
        ([((1,), {}), ((2,), {})], False, False),
        ([((1,), {}), ((1.0,), {}), ((True,), {})], False, True),
        ([((1,), {}), ((1.0,), {}), ((True,), {})], True, False),
        ([(("x",), {}), ((b"x",), {})], False, False),
        ([((0.5,), {}), ((0.5,), {"verbose": True})], False, False),
    ],
    ids=[
        "positional-keyword-default",
        "different-values",
        "equal-numbers-untyped",
        "equal-numbers-typed",
        "str-and-bytes",
        "keyword-only-counts",
    ],
)
def test_which_calls_share_an_entry(
    store: vantorel.Store, calls: list[tuple[tuple, dict]], typed: bool, one_entry: bool
) -> None:
    counted, function = memoized(store, typed=typed)
    keys = {function.cache_key(*args, **kwargs) for args, kwargs in calls}
    for args, kwargs in calls:
        function(*args, **kwargs)
    assert (len(keys) == 1) is one_entry
    assert counted.calls == len(keys)


def test_ignored_arguments_are_left_out_of_the_key(store: vantorel.Store) -> None:
    counted, function = memoized(store, ignore=("verbose",))
    function(1, verbose=False)
    function(1, verbose=True)
    assert counted.calls == 1


def test_ignoring_an_argument_the_function_does_not_take_is_refused(store: vantorel.Store) -> None:
    with pytest.raises(ValueError, match="'verbos'"):
        memoized(store, ignore=("verbos",))


def test_name_replaces_the_qualified_name_in_the_key(store: vantorel.Store) -> None:
    first, one = memoized(store, name="shared")
    second, other = memoized(store, name="shared")
    one(3)
    assert other(3) == [3, 2]
    assert (first.calls, second.calls) == (1, 0)
    assert one.cache_key(3).startswith("vantorel.memoize:shared:")
    _, default = memoized(store)
    assert ".memoized.<locals>.function:" in default.cache_key(3)


def test_forget_removes_one_entry(store: vantorel.Store) -> None:
    counted, function = memoized(store)
    function(1)
    function(2)
    assert function.forget(1) is True
    assert function.forget(1) is False
    function(1)
    function(2)
    assert counted.calls == 3


def test_equal_results_of_different_calls_share_one_stored_object(store: vantorel.Store) -> None:
    @store.memoize()
    def length_class(text: str) -> str:
        return "long" if len(text) > 3 else "short"

    assert length_class("abcdef") == length_class("ghijkl") == "long"
    ids = {store.get_object_id(length_class.cache_key(t)) for t in ("abcdef", "ghijkl")}
    assert len(ids) == 1
    assert store.count_unique_values() == 1


def test_exceptions_are_not_cached(store: vantorel.Store) -> None:
    attempts = []

    @store.memoize()
    def flaky(x: int) -> int:
        attempts.append(x)
        if len(attempts) == 1:
            raise RuntimeError("first call fails")
        return x

    with pytest.raises(RuntimeError):
        flaky(7)
    assert flaky(7) == 7
    assert flaky(7) == 7
    assert len(attempts) == 2


def test_an_argument_the_serializer_cannot_write_is_a_type_error_naming_it(
    store: vantorel.Store,
) -> None:
    counted, function = memoized(store)
    with pytest.raises(TypeError, match="argument 'b' of .* cannot be serialized"):
        function(1, lambda: None)
    assert counted.calls == 0


def test_a_result_the_serializer_cannot_write_is_returned_with_a_warning(
    store: vantorel.Store,
) -> None:
    @store.memoize()
    def make_lock(n: int) -> Any:
        return lambda: n

    with pytest.warns(RuntimeWarning, match="cannot be serialized.*not cached"):
        result = make_lock(4)
    assert result() == 4
    assert make_lock.cache_key(4) not in store


def test_a_stored_entry_that_cannot_be_read_back_is_computed_again(store: vantorel.Store) -> None:
    counted, function = memoized(store)
    store.put(function.cache_key(1), b"not a pickle")
    with pytest.warns(RuntimeWarning, match="cannot be read back"):
        assert function(1) == [1, 2]
    assert counted.calls == 1
    assert function(1) == [1, 2]


def test_async_functions_are_memoized(store: vantorel.Store) -> None:
    calls = []

    @store.memoize()
    async def square(x: int) -> int:
        calls.append(x)
        await asyncio.sleep(0)
        return x * x

    async def main() -> list[int]:
        return [await square(3), await square(3), await square(4)]

    assert asyncio.run(asyncio.wait_for(main(), 30)) == [9, 9, 16]
    assert calls == [3, 4]
    assert asyncio.iscoroutinefunction(square)


def test_another_serializer_writes_keys_and_values(store: vantorel.Store) -> None:
    import json

    class Json:
        @staticmethod
        def dumps(value: Any) -> bytes:
            return json.dumps(value).encode()

        @staticmethod
        def loads(data: bytes) -> Any:
            return json.loads(data)

    @store.memoize(serializer=Json)
    def pair(a: int) -> dict[str, int]:
        return {"a": a}

    assert pair(1) == {"a": 1}
    assert store.get(pair.cache_key(1)) == b'{"a": 1}'


KEY_SCRIPT = textwrap.dedent(
    """
    import sys
    import vantorel

    with vantorel.open(sys.argv[1]) as store:
        @store.memoize(name="stable")
        def f(a, b=2, **rest):
            return a

        print(f.cache_key("x", b=(1, 2.5, None), c={"k": [b"v"]}))
    """
)


@pytest.mark.parametrize("seed", ["0", "12345"])
def test_keys_are_the_same_in_every_process(tmp_path: Any, seed: str) -> None:
    def key_in_child(db: str) -> str:
        env = {**os.environ, "PYTHONHASHSEED": seed}
        done = subprocess.run(
            [sys.executable, "-c", KEY_SCRIPT, db],
            capture_output=True,
            text=True,
            timeout=60,
            check=True,
            env=env,
        )
        return done.stdout.strip()

    with vantorel.open(str(tmp_path / "here")) as store:

        @store.memoize(name="stable")
        def f(a: Any, b: Any = 2, **rest: Any) -> Any:
            return a

        here = f.cache_key("x", b=(1, 2.5, None), c={"k": [b"v"]})
    assert key_in_child(str(tmp_path / "there")) == here
