"""Store.memoize: cache a function's results in a store, keyed by its arguments.

A result is stored under a key made from the function's name and a SHA-256
digest of its arguments as the serializer writes them, so the key of a call
is the same in every process and every run. Equal results of different
calls are stored once, as every value of the store is.
"""

from __future__ import annotations

import functools
import hashlib
import inspect
import math
import pickle
import warnings
from collections.abc import Awaitable, Callable, Iterable
from typing import Any, Protocol

from ._vantorel import WriteBatch

KEY_PREFIX = "vantorel.memoize"

_MISSING = object()


class Serializer(Protocol):
    def dumps(self, obj: Any, /) -> bytes: ...
    def loads(self, data: bytes, /) -> Any: ...


class KeyMaker:
    """Builds the store key of one call of ``func``."""

    def __init__(
        self,
        func: Callable[..., Any],
        *,
        name: str | None,
        typed: bool,
        ignore: Iterable[str],
        serializer: Serializer,
    ) -> None:
        self.name = name if name is not None else f"{func.__module__}.{func.__qualname__}"
        self._signature = inspect.signature(func)
        self._typed = typed
        self._ignore = frozenset(ignore if not isinstance(ignore, str) else (ignore,))
        self._serializer = serializer
        parameters = self._signature.parameters
        takes_any_keyword = any(p.kind is p.VAR_KEYWORD for p in parameters.values())
        unknown = sorted(self._ignore - set(parameters))
        if unknown and not takes_any_keyword:
            raise ValueError(
                f"ignore names {', '.join(map(repr, unknown))}, which "
                f"{self.name} does not take"
            )

    def key(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
        """The key of ``func(*args, **kwargs)``; TypeError for arguments
        the function does not take or the serializer cannot write."""
        digest = hashlib.sha256()
        for argument, value in self._arguments(args, kwargs):
            for field in self._fields(argument, value):
                digest.update(len(field).to_bytes(8, "little"))
                digest.update(field)
        return f"{KEY_PREFIX}:{self.name}:{digest.hexdigest()}"

    def _arguments(
        self, args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> Iterable[tuple[str, Any]]:
        # Bound with defaults applied, so that f(1), f(a=1) and f(1, b=<b's
        # default>) are one call.
        bound = self._signature.bind(*args, **kwargs)
        bound.apply_defaults()
        for parameter, value in bound.arguments.items():
            kind = self._signature.parameters[parameter].kind
            if kind is inspect.Parameter.VAR_KEYWORD:
                for keyword in sorted(value):
                    if keyword not in self._ignore:
                        yield keyword, value[keyword]
            elif parameter not in self._ignore:
                yield parameter, value

    def _fields(self, argument: str, value: Any) -> Iterable[bytes]:
        yield argument.encode()
        if self._typed:
            kind = type(value)
            yield f"{kind.__module__}.{kind.__qualname__}".encode()
        else:
            value = _canonical_number(value)
        try:
            yield self._serializer.dumps(value)
        except Exception as error:
            raise TypeError(
                f"argument {argument!r} of {self.name} cannot be serialized "
                f"for the cache key: {error}"
            ) from error


def _canonical_number(value: Any) -> Any:
    """Equal numbers as one key, as functools.lru_cache treats them:
    True, 1 and 1.0 become 1."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, float) and math.isfinite(value) and value.is_integer():
        return int(value)
    return value


def checked_expiry(ttl: float | None, expire_at: Any) -> dict[str, Any]:
    """The expiry keywords of Store.put, checked now by the binding's own
    conversion (staged on a batch that is never written), so that a bad
    expiry fails at decoration rather than at the first result stored."""
    WriteBatch().put("", b"", ttl=ttl, expire_at=expire_at)
    return {"ttl": ttl, "expire_at": expire_at}


class Memoized:
    """The store side of a memoized function: look up, store, forget."""

    def __init__(
        self, store: Any, keys: KeyMaker, serializer: Serializer, expiry: dict[str, Any]
    ) -> None:
        self._store = store
        self._keys = keys
        self._serializer = serializer
        self._expiry = expiry

    def cache_key(self, *args: Any, **kwargs: Any) -> str:
        return self._keys.key(args, kwargs)

    def forget(self, *args: Any, **kwargs: Any) -> bool:
        return self._store.pop(self.cache_key(*args, **kwargs), None) is not None

    def lookup(self, key: str) -> Any:
        """The cached result under ``key``, or _MISSING."""
        data = self._store.get(key, _MISSING)
        if data is _MISSING:
            return _MISSING
        try:
            return self._serializer.loads(data)
        except Exception as error:
            warnings.warn(
                f"cached result of {self._keys.name} under {key} cannot be "
                f"read back ({error}); computing it again",
                RuntimeWarning,
                stacklevel=3,
            )
            return _MISSING

    def remember(self, key: str, result: Any) -> None:
        try:
            data = self._serializer.dumps(result)
        except Exception as error:
            warnings.warn(
                f"result of {self._keys.name} cannot be serialized ({error}); "
                "it is returned but not cached",
                RuntimeWarning,
                stacklevel=3,
            )
            return
        self._store.put(key, data, **self._expiry)


def memoize(
    self: Any,
    *,
    name: str | None = None,
    typed: bool = False,
    ignore: Iterable[str] = (),
    serializer: Serializer = pickle,
    ttl: float | None = None,
    expire_at: Any = None,
) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Cache the results of the decorated function in this store.

    Works on plain and ``async def`` functions. A call's key is a stable
    digest of the function's qualified name (or ``name``) and its arguments
    as ``serializer`` writes them, the same in every process; positional
    and keyword spellings of one call, and defaults left out, share a key.
    The result is stored serialized, so equal results of different calls
    share one stored object. Exceptions are not cached.

    Args:
        name: Name in the key instead of ``module.qualname``; give one to
            keep entries when the function moves or is renamed
        typed: If True, arguments of different types are keyed apart
            (``f(1)`` and ``f(1.0)``); by default equal numbers share a key,
            as with functools.lru_cache
        ignore: Names of arguments left out of the key
        serializer: Module or object with ``dumps`` and ``loads`` (pickle)
        ttl: Seconds each stored result lives, counted from when it is
            stored; an expired result is computed again (as Store.put's ttl)
        expire_at: When every stored result expires, as Store.put's

    Returns:
        A decorator. The function it returns has ``cache_key(*args,
        **kwargs)``, the store key of a call, and ``forget(*args,
        **kwargs)``, which removes that call's entry and returns whether
        there was one.

    Raises:
        ValueError: If ``ignore`` names an argument the function does not take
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
    """

    expiry = checked_expiry(ttl, expire_at)

    def decorate(func: Callable[..., Any]) -> Callable[..., Any]:
        keys = KeyMaker(func, name=name, typed=typed, ignore=ignore, serializer=serializer)
        memo = Memoized(self, keys, serializer, expiry)
        if inspect.iscoroutinefunction(func):
            return _async_wrapper(func, memo, _blocking)
        return _wrapper(func, memo)

    return decorate


def memoize_async(
    store: Any,
    *,
    name: str | None = None,
    typed: bool = False,
    ignore: Iterable[str] = (),
    serializer: Serializer = pickle,
    ttl: float | None = None,
    expire_at: Any = None,
) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """memoize for an AsyncStore: its lookups and writes run on the store's
    pool, and ``forget`` is a coroutine. Only ``async def`` functions."""

    expiry = checked_expiry(ttl, expire_at)

    def decorate(func: Callable[..., Any]) -> Callable[..., Any]:
        if not inspect.iscoroutinefunction(func):
            raise TypeError(
                "AsyncStore.memoize decorates async def functions; memoize "
                "plain ones with store.store.memoize"
            )
        keys = KeyMaker(func, name=name, typed=typed, ignore=ignore, serializer=serializer)
        memo = Memoized(store.store, keys, serializer, expiry)
        wrapper = _async_wrapper(func, memo, store._run)

        async def forget(*args: Any, **kwargs: Any) -> bool:
            return await store._run(memo.forget, *args, **kwargs)

        wrapper.forget = forget  # type: ignore[attr-defined]
        return wrapper

    return decorate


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

    call.cache_key = memo.cache_key  # type: ignore[attr-defined]
    call.forget = memo.forget  # type: ignore[attr-defined]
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

    call.cache_key = memo.cache_key  # type: ignore[attr-defined]
    call.forget = memo.forget  # type: ignore[attr-defined]
    return call
