"""Store.memoize: cache a function's results in a store, keyed by its arguments.

A result is stored under a key made from the function's name and a SHA-256
digest of its arguments as the serializer writes them, so the key of a call
is the same in every process and every run. Equal results of different
calls are stored once, as every value of the store is.
"""

from __future__ import annotations

import functools
import inspect
import pickle
import threading
import warnings
from collections.abc import Awaitable, Callable, Iterable
from typing import Any, Generic, NamedTuple, ParamSpec, Protocol, TypeVar

from ._memoize_keys import KeyMaker, Serializer, StoredForm
from ._vantorel import WriteBatch

_MISSING = object()


class CacheInfo(NamedTuple):
    """A memoized function's counts, as functools.lru_cache reports them:
    ``currsize`` is the entries the store holds for it now."""

    hits: int
    misses: int
    maxsize: None
    currsize: int


_P = ParamSpec("_P")
_R = TypeVar("_R", covariant=True)


class MemoizedFunction(Protocol, Generic[_P, _R]):
    """What Store.memoize returns: the function, and its cache's calls."""

    def __call__(self, *args: _P.args, **kwargs: _P.kwargs) -> _R: ...
    def cache_key(self, *args: Any, **kwargs: Any) -> str: ...
    def forget(self, *args: Any, **kwargs: Any) -> bool: ...
    def cache_clear(self) -> None: ...
    def cache_info(self) -> CacheInfo: ...


class AsyncMemoizedFunction(Protocol, Generic[_P, _R]):
    """What AsyncStore.memoize returns: its cache's calls are coroutines."""

    def __call__(self, *args: _P.args, **kwargs: _P.kwargs) -> _R: ...
    def cache_key(self, *args: Any, **kwargs: Any) -> str: ...
    async def forget(self, *args: Any, **kwargs: Any) -> bool: ...
    async def cache_clear(self) -> None: ...
    async def cache_info(self) -> CacheInfo: ...


def checked_expiry(ttl: float | None, expire_at: Any) -> dict[str, Any]:
    """The expiry keywords of Store.put, checked now by the binding's own
    conversion (staged on a batch that is never written), so that a bad
    expiry fails at decoration rather than at the first result stored."""
    WriteBatch().put("", b"", ttl=ttl, expire_at=expire_at)
    return {"ttl": ttl, "expire_at": expire_at}


class Memoized:
    """The store side of a memoized function: look up, store, forget,
    clear, and the hit and miss counts of this process."""

    def __init__(self, store: Any, keys: KeyMaker, expiry: dict[str, Any]) -> None:
        self._store = store
        self._keys = keys
        self._codec = keys.codec
        self._form = StoredForm(store)
        self._expiry = expiry
        self._counts_lock = threading.Lock()
        self._hits = 0
        self._misses = 0
        self._warned_read_only = False

    def cache_key(self, *args: Any, **kwargs: Any) -> str:
        return self._keys.key(args, kwargs)

    def forget(self, *args: Any, **kwargs: Any) -> bool:
        return self._store.pop(self.cache_key(*args, **kwargs), None) is not None

    def cache_clear(self) -> None:
        # Entries stored meanwhile by other callers may stay.
        for key in list(self._store.keys(prefix=self._keys.prefix)):
            self._store.pop(key, None)

    def cache_info(self) -> CacheInfo:
        entries = sum(1 for _ in self._store.keys(prefix=self._keys.prefix))
        with self._counts_lock:
            return CacheInfo(self._hits, self._misses, None, entries)

    def lookup(self, key: str) -> Any:
        """The cached result under ``key``, or _MISSING."""
        stored = self._store.get(key, _MISSING)
        result = _MISSING if stored is _MISSING else self._read(key, stored)
        with self._counts_lock:
            if result is _MISSING:
                self._misses += 1
            else:
                self._hits += 1
        return result

    def remember(self, key: str, result: Any) -> None:
        if getattr(self._store, "read_only", False):
            self._warn_read_only()
            return
        try:
            data = self._codec.dumps(result)
        except Exception as error:
            warnings.warn(
                f"result of {self._keys.name} cannot be serialized ({error}); "
                "it is returned but not cached",
                RuntimeWarning,
                stacklevel=3,
            )
            return
        self._store.put(key, self._form.encode(data), **self._expiry)

    def _read(self, key: str, stored: bytes) -> Any:
        try:
            return self._codec.loads(self._form.decode(stored))
        except Exception as error:
            warnings.warn(
                f"cached result of {self._keys.name} under {key} cannot be "
                f"read back ({error}); computing it again",
                RuntimeWarning,
                stacklevel=4,
            )
            return _MISSING

    def _warn_read_only(self) -> None:
        if self._warned_read_only:
            return
        self._warned_read_only = True
        warnings.warn(
            f"the store is read-only: results of {self._keys.name} are "
            "computed and returned but not cached",
            RuntimeWarning,
            stacklevel=4,
        )


def memoize(
    self: Any,
    func: Callable[..., Any] | None = None,
    /,
    *,
    name: str | None = None,
    typed: bool = False,
    ignore: Iterable[str | int] = (),
    serializer: Serializer = pickle,
    ttl: float | None = None,
    expire_at: Any = None,
) -> Any:
    """Cache the results of the decorated function in this store.

    Works on plain and ``async def`` functions, as ``@store.memoize`` or
    ``@store.memoize(...)``. A call's key is a stable digest of the
    function's module and qualified name (or ``name``) and its arguments
    as ``serializer`` writes them, the same in every process (a script's
    ``__main__`` and the ``__mp_main__`` of its spawned children alike);
    positional and keyword spellings of one call, and defaults left out,
    share a key. The result is stored serialized, so equal results of
    different calls share one stored object, and comes back exactly as it
    was returned whatever the store's normalization. Exceptions are not
    cached. On a read-only store a miss is computed and returned, not
    stored (with one RuntimeWarning).

    Args:
        name: Name in the key instead of ``module.qualname``; required for
            a lambda, a function defined inside another, a
            functools.partial or a callable object, whose qualified names
            cannot tell them apart; give one to keep entries when the
            function moves or is renamed
        typed: If True, arguments of different types are keyed apart
            (``f(1)`` and ``f(1.0)``); by default equal numbers share a key,
            as with functools.lru_cache
        ignore: Arguments left out of the key: names, or positions of
            positional arguments (``0`` is the first)
        serializer: Module or object with ``dumps`` (returning bytes, or
            str stored as UTF-8) and ``loads`` (pickle, json, ...)
        ttl: Seconds each stored result lives, counted from when it is
            stored; an expired result is computed again (as Store.put's ttl)
        expire_at: When every stored result expires, as Store.put's

    Returns:
        A decorator. The function it returns has ``cache_key(*args,
        **kwargs)``, the store key of a call; ``forget(*args, **kwargs)``,
        which removes that call's entry and returns whether there was one;
        ``cache_clear()``, which removes every entry of the function; and
        ``cache_info()``, the hits and misses of this process and the
        entries stored, as functools.lru_cache has them.

    Raises:
        ValueError: If ``ignore`` names an argument the function does not
            take, or the function needs ``name`` (see above)
        TypeError: At decoration, for a callable without a qualified name
            and no ``name``, or a serializer without dumps and loads
        TypeError, ValueError: At decoration, for a ttl or expire_at that
            Store.put refuses
        TypeError: At a call, if an argument cannot be serialized (the
            message names it). A result that cannot be serialized is
            returned and not stored, with a RuntimeWarning.

    The lookups of a memoized ``async def`` function are plain store calls
    made on the event loop's thread; ``AsyncStore.memoize`` (vantorel.aio)
    runs them on the store's pool instead.

    Two callers that miss the same entry at once both compute it, and the
    later store wins: there is no lock across threads or processes.
    Arguments whose serialized form differs between processes (a set of
    strings under hash randomization) give keys that differ too.
    ``cache_info`` counts the entries by walking them.
    """

    expiry = checked_expiry(ttl, expire_at)

    def decorate(function: Callable[..., Any]) -> Callable[..., Any]:
        keys = KeyMaker(function, name=name, typed=typed, ignore=ignore, serializer=serializer)
        memo = Memoized(self, keys, expiry)
        if inspect.iscoroutinefunction(function):
            wrapper = _async_wrapper(function, memo, _blocking)
        else:
            wrapper = _wrapper(function, memo)
        _attach(wrapper, memo, memo.forget, memo.cache_clear, memo.cache_info)
        return wrapper

    return decorate if func is None else decorate(func)


def memoize_async(
    store: Any,
    func: Callable[..., Any] | None = None,
    /,
    *,
    name: str | None = None,
    typed: bool = False,
    ignore: Iterable[str | int] = (),
    serializer: Serializer = pickle,
    ttl: float | None = None,
    expire_at: Any = None,
) -> Any:
    """memoize for an AsyncStore: its lookups and writes run on the store's
    pool, and ``forget``, ``cache_clear`` and ``cache_info`` are
    coroutines. Only ``async def`` functions."""

    expiry = checked_expiry(ttl, expire_at)

    def decorate(function: Callable[..., Any]) -> Callable[..., Any]:
        if not inspect.iscoroutinefunction(function):
            raise TypeError(
                "AsyncStore.memoize decorates async def functions; memoize "
                "plain ones with store.store.memoize"
            )
        keys = KeyMaker(function, name=name, typed=typed, ignore=ignore, serializer=serializer)
        memo = Memoized(store.store, keys, expiry)
        wrapper = _async_wrapper(function, memo, store._run)

        async def forget(*args: Any, **kwargs: Any) -> bool:
            removed: bool = await store._run(memo.forget, *args, **kwargs)
            return removed

        async def cache_clear() -> None:
            await store._run(memo.cache_clear)

        async def cache_info() -> CacheInfo:
            info: CacheInfo = await store._run(memo.cache_info)
            return info

        _attach(wrapper, memo, forget, cache_clear, cache_info)
        return wrapper

    return decorate if func is None else decorate(func)


def _attach(
    wrapper: Any, memo: Memoized, forget: Callable[..., Any], cache_clear: Any, cache_info: Any
) -> None:
    wrapper.cache_key = memo.cache_key
    wrapper.forget = forget
    wrapper.cache_clear = cache_clear
    wrapper.cache_info = cache_info


async def _blocking(call: Callable[..., Any], *args: Any) -> Any:
    return call(*args)


def _wrapper(func: Callable[..., Any], memo: Memoized) -> Callable[..., Any]:
    @functools.wraps(func)
    def call(*args: Any, **kwargs: Any) -> Any:
        key = memo.cache_key(*args, **kwargs)
        result = memo.lookup(key)
        if result is _MISSING:
            result = func(*args, **kwargs)
            memo.remember(key, result)
        return result

    return call


def _async_wrapper(
    func: Callable[..., Any], memo: Memoized, run: Callable[..., Awaitable[Any]]
) -> Callable[..., Any]:
    """Wraps an async def function; `run(call, *args)` runs a store step."""

    @functools.wraps(func)
    async def call(*args: Any, **kwargs: Any) -> Any:
        key = memo.cache_key(*args, **kwargs)
        result = await run(memo.lookup, key)
        if result is _MISSING:
            result = await func(*args, **kwargs)
            await run(memo.remember, key, result)
        return result

    return call
