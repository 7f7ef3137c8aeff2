"""Store.memoize: which calls share an entry, what is stored, and what is
refused."""

from __future__ import annotations

import asyncio
import functools
import os
import pickle
import subprocess
import sys
import textwrap
from collections.abc import Callable
from typing import Any

import pytest

import vantorel

# Each test of the `store` fixture runs on a Store, on a RemoteStore and on
# a Store in PostgreSQL.
STORE_KINDS = ("embedded", "remote", "postgresql")
# Tests that open `db_path` themselves run on a directory and on PostgreSQL.
LOCATION_KINDS = ("embedded", "postgresql")


GOLDEN_KEY = "vantorel.memoize:stable:7144b510db85e9910da26b11ba56095430ebf4763f66e24b34ab9fed77dc427c"


def module_level_square(x: int) -> int:
    return x * x


class Counted:
    """A function that counts its calls and returns what it is given."""

    def __init__(self) -> None:
        self.calls = 0

    def __call__(self, a: Any, b: Any = 2, *, verbose: bool = False) -> Any:
        self.calls += 1
        return [a, b]


def memoized(store: vantorel.Store, **settings: Any) -> tuple[Counted, Callable[..., Any]]:
    counted = Counted()
    settings.setdefault("name", "function")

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
    default = store.memoize(module_level_square)
    assert default.cache_key(3).startswith(f"vantorel.memoize:{__name__}.module_level_square:")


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
    @store.memoize(name="length_class")
    def length_class(text: str) -> str:
        return "long" if len(text) > 3 else "short"

    assert length_class("abcdef") == length_class("ghijkl") == "long"
    ids = {store.get_object_id(length_class.cache_key(t)) for t in ("abcdef", "ghijkl")}
    assert len(ids) == 1
    assert store.count_unique_values() == 1


def test_exceptions_are_not_cached(store: vantorel.Store) -> None:
    attempts = []

    @store.memoize(name="flaky")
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
    @store.memoize(name="make_lock")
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

    @store.memoize(name="square")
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

    @store.memoize(name="pair", serializer=Json)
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


# Results that a normalizing store would hash alike, each pair under the
# mode that folds them: their pickles normalize to one text.
NORMALIZED_ALIKE = {
    "whitespace-ints": ("WHITESPACE", 32, 9),
    "ascii-case": ("ASCII", "A", "a"),
    "unicode-case": ("UNICODE", "A", "a"),
    "unicode-fullwidth": ("UNICODE", "Ａ1", "a1"),
}


@pytest.mark.parametrize(
    ("mode", "first", "second"), NORMALIZED_ALIKE.values(), ids=NORMALIZED_ALIKE.keys()
)
def test_results_come_back_exactly_on_a_normalizing_store(
    db_path: str, mode: str, first: Any, second: Any
) -> None:
    with vantorel.open(db_path, normalization_mode=getattr(vantorel.NormalizationMode, mode)) as store:

        @store.memoize(name="echo")
        def echo(x: Any) -> Any:
            return x

        assert (echo(first), echo(second)) == (first, second)
        assert (echo(first), echo(second)) == (first, second)
        assert echo.cache_key(first) != echo.cache_key(second)
        assert echo.cache_info().hits == 2
        # Results equal byte for byte still share one object.
        assert echo.cache_key(first) in store
        again = store.memoize(name="again")(lambda x: x)
        again(first)
        assert store.get_object_id(again.cache_key(first)) == store.get_object_id(
            echo.cache_key(first)
        )


def test_results_are_stored_as_they_are_without_normalization(store: vantorel.Store) -> None:
    _, function = memoized(store)
    function(1)
    assert pickle.loads(store.get(function.cache_key(1))) == [1, 2]


def make_adder(n: int) -> Callable[[int], int]:
    def add(x: int) -> int:
        return x + n

    return add


class Doubler:
    def __call__(self, x: int) -> int:
        return 2 * x


REFUSED_NAMES = {
    "lambda": (lambda: (lambda x: x + 1), ValueError, "<lambda>.*give it name="),
    "closure": (lambda: make_adder(1), ValueError, "make_adder.<locals>.add.*give it name="),
    "partial": (lambda: functools.partial(divmod, 7), TypeError, "no __qualname__.*give it name="),
    "callable-object": (Doubler, TypeError, "no __qualname__.*give it name="),
}


@pytest.mark.parametrize(
    ("make", "error", "message"), REFUSED_NAMES.values(), ids=REFUSED_NAMES.keys()
)
def test_a_function_its_name_cannot_tell_apart_needs_a_name(
    store: vantorel.Store, make: Callable[[], Callable[..., Any]], error: type, message: str
) -> None:
    with pytest.raises(error, match=message):
        store.memoize()(make())
    named = store.memoize(name="given")(make())
    assert named.cache_key(1).startswith("vantorel.memoize:given:")


def test_two_named_closures_keep_their_results_apart(store: vantorel.Store) -> None:
    one = store.memoize(name="add1")(make_adder(1))
    two = store.memoize(name="add2")(make_adder(2))
    assert (one(0), two(0)) == (1, 2)


SPAWN_SCRIPT = textwrap.dedent(
    """
    import multiprocessing
    import sys
    import vantorel

    store = vantorel.open(sys.argv[1], read_only=len(sys.argv) > 2)

    @store.memoize
    def square(x):
        return x * x

    def key_in_child(_):
        return square.cache_key(3)

    if __name__ == "__main__":
        print(square.cache_key(3))
        store.close()
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            print(pool.map(key_in_child, [0])[0])
    """
)


def test_a_script_and_its_spawned_children_share_keys(tmp_path: Any) -> None:
    script = tmp_path / "script.py"
    script.write_text(SPAWN_SCRIPT)
    db = str(tmp_path / "db")
    vantorel.open(db).close()
    done = subprocess.run(
        [sys.executable, str(script), db, "readers"],
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    parent, child = done.stdout.split()
    assert parent == child
    assert parent.startswith("vantorel.memoize:__main__.square:")


def test_a_serializer_writing_text_is_stored_as_utf8(store: vantorel.Store) -> None:
    import json

    @store.memoize(name="pair", serializer=json)
    def pair(a: str) -> dict[str, str]:
        return {"a": a}

    assert pair("é") == pair("é") == {"a": "é"}
    assert store.get(pair.cache_key("é")) == '{"a": "\\u00e9"}'.encode()
    assert pair.cache_info().hits == 1


@pytest.mark.parametrize(
    "serializer", [object(), type("OnlyDumps", (), {"dumps": staticmethod(repr)})], ids=["none", "no-loads"]
)
def test_a_serializer_without_dumps_and_loads_is_refused_at_decoration(
    store: vantorel.Store, serializer: Any
) -> None:
    with pytest.raises(TypeError, match="serializer .* has no (dumps|loads)"):
        store.memoize(name="f", serializer=serializer)(module_level_square)


def test_memoize_without_parentheses(store: vantorel.Store) -> None:
    square = store.memoize(module_level_square)
    assert square(4) == square(4) == 16
    assert square.cache_info()[:2] == (1, 1)


def test_ignore_takes_names_and_positions(store: vantorel.Store) -> None:
    counted, function = memoized(store, ignore=(1, "verbose"))
    function(1, 2, verbose=True)
    function(1, 3)
    assert counted.calls == 1
    with pytest.raises(ValueError, match="position 5"):
        memoized(store, ignore=(5,))
    with pytest.raises(TypeError, match="names and positions"):
        memoized(store, ignore=(1.5,))


def test_on_a_read_only_store_a_miss_is_computed_not_stored(db_path: str) -> None:
    vantorel.open(db_path).close()
    with vantorel.open(db_path, read_only=True) as reader:
        counted, function = memoized(reader)
        with pytest.warns(RuntimeWarning, match="read-only") as warned:
            assert function(1) == [1, 2]
            assert function(2) == [2, 2]
        assert len(warned) == 1
        assert counted.calls == 2
        assert function.cache_key(1) not in reader


def test_cache_clear_and_cache_info(store: vantorel.Store) -> None:
    counted, function = memoized(store)
    _, other = memoized(store, name="other")
    for x in (1, 2, 1):
        function(x)
    other(1)
    assert tuple(function.cache_info()) == (1, 2, None, 2)
    function.cache_clear()
    assert function.cache_info().currsize == 0
    assert other.cache_key(1) in store
    function(1)
    assert counted.calls == 3


def test_keys_do_not_depend_on_the_default_pickle_protocol(store: vantorel.Store) -> None:
    # The key this call had when its entries were first stored; a Python
    # whose pickle default differs must find them still.
    @store.memoize(name="stable")
    def f(a: Any, b: Any = 2, **rest: Any) -> Any:
        return a

    assert f.cache_key("x", b=(1, 2.5, None), c={"k": [b"v"]}) == GOLDEN_KEY


async def module_level_double(x: int) -> int:
    return 2 * x


def test_async_store_memoize_without_parentheses_and_its_coroutines(db_path: str) -> None:
    async def main() -> tuple[Any, ...]:
        async with await vantorel.aio.open(db_path) as store:
            double = store.memoize(module_level_double)
            results = (await double(2), await double(2))
            info = await double.cache_info()
            await double.cache_clear()
            return results, info, (await double.cache_info()).currsize

    results, info, left = asyncio.run(asyncio.wait_for(main(), 30))
    assert results == (4, 4)
    assert tuple(info) == (1, 1, None, 1)
    assert left == 0
