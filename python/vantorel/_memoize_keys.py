"""The keys and stored bytes of memoize: a function's name, its calls' keys,
and the serializer's output as the store keeps it."""

from __future__ import annotations

import base64
import hashlib
import inspect
import math
import pickle
import string
import unicodedata
from collections.abc import Callable, Iterable
from typing import Any, Protocol

KEY_PREFIX = "vantorel.memoize"

# Keys hash the arguments' pickles; a newer Python whose default protocol
# differs must still find the entries older ones stored. 4 is the default of
# every Python that has run this package.
KEY_PICKLE_PROTOCOL = 4


class Serializer(Protocol):
    def dumps(self, obj: Any, /) -> bytes | str: ...
    def loads(self, data: Any, /) -> Any: ...


def function_name(func: Callable[..., Any], name: str | None) -> str:
    """The name that keys ``func``'s entries: ``name``, else its module and
    qualified name, refused where that name could be another function's."""
    if name is not None:
        return name
    qualname = getattr(func, "__qualname__", None)
    if not isinstance(qualname, str):
        raise TypeError(
            f"memoize cannot name {func!r}, which has no __qualname__ "
            "(a functools.partial or a callable object): give it name="
        )
    if "<lambda>" in qualname or "<locals>" in qualname:
        raise ValueError(
            f"memoize cannot tell {qualname} apart from other functions of "
            "that name (a lambda, or a function defined inside another), so "
            "their results would mix: give it name="
        )
    module = func.__module__
    # A script run as __main__ is __mp_main__ in the children spawned by
    # multiprocessing: one name, so that they share its entries.
    if module == "__mp_main__":
        module = "__main__"
    return f"{module}.{qualname}"


class Codec:
    """A serializer whose output is bytes: a ``dumps`` that returns str is
    encoded as UTF-8, and ``loads`` then gets text back; pickle writes at
    one fixed protocol, as keys need."""

    def __init__(self, serializer: Any) -> None:
        for method in ("dumps", "loads"):
            if not callable(getattr(serializer, method, None)):
                raise TypeError(
                    f"serializer {serializer!r} has no {method}(): memoize "
                    "needs an object or module with dumps and loads"
                )
        self._serializer = serializer
        self._text = False

    def dumps(self, value: Any) -> bytes:
        if self._serializer is pickle:
            return pickle.dumps(value, protocol=KEY_PICKLE_PROTOCOL)
        data = self._serializer.dumps(value)
        if isinstance(data, str):
            self._text = True
            return data.encode()
        if isinstance(data, (bytes, bytearray, memoryview)):
            return bytes(data)
        raise TypeError(f"dumps returned {type(data).__name__}, not bytes or str")

    def loads(self, data: bytes) -> Any:
        return self._serializer.loads(data.decode() if self._text else data)


class KeyMaker:
    """Builds the store key of one call of ``func``."""

    def __init__(
        self,
        func: Callable[..., Any],
        *,
        name: str | None,
        typed: bool,
        ignore: Iterable[str | int],
        serializer: Any,
    ) -> None:
        self.name = function_name(func, name)
        self.prefix = f"{KEY_PREFIX}:{self.name}:"
        self._signature = inspect.signature(func)
        self._typed = typed
        # Shared with the results, which learn from the arguments whether
        # the serializer writes text.
        self.codec = Codec(serializer)
        self._ignore = self._ignored_names(ignore)

    def key(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
        """The key of ``func(*args, **kwargs)``; TypeError for arguments
        the function does not take or the serializer cannot write."""
        digest = hashlib.sha256()
        for argument, value in self._arguments(args, kwargs):
            for field in self._fields(argument, value):
                digest.update(len(field).to_bytes(8, "little"))
                digest.update(field)
        return f"{self.prefix}{digest.hexdigest()}"

    def _ignored_names(self, ignore: Iterable[str | int]) -> frozenset[str]:
        """Names of the ignored arguments; an integer is a positional
        argument's index, as in ``ignore=(0, "verbose")``."""
        items = (ignore,) if isinstance(ignore, (str, int)) else tuple(ignore)
        parameters = self._signature.parameters
        positional = [
            p.name for p in parameters.values() if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
        ]
        names = set()
        for item in items:
            if isinstance(item, bool) or not isinstance(item, (str, int)):
                raise TypeError(f"ignore takes argument names and positions, not {item!r}")
            if isinstance(item, int):
                if not 0 <= item < len(positional):
                    raise ValueError(
                        f"ignore names position {item}, but {self.name} takes "
                        f"{len(positional)} positional arguments"
                    )
                item = positional[item]
            names.add(item)
        takes_any_keyword = any(p.kind is p.VAR_KEYWORD for p in parameters.values())
        unknown = sorted(names - set(parameters))
        if unknown and not takes_any_keyword:
            raise ValueError(
                f"ignore names {', '.join(map(repr, unknown))}, which "
                f"{self.name} does not take"
            )
        return frozenset(names)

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
            yield self.codec.dumps(value)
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


class StoredForm:
    """How a result's bytes are kept in a store. A store that normalizes
    text would give one call another's result when their bytes normalize
    alike (``f(9)`` and ``f(32)`` under WHITESPACE), so there results are
    kept as base32, which every normalization maps one to one; elsewhere
    they are kept as they are."""

    def __init__(self, store: Any) -> None:
        options = getattr(store, "options", None)
        mode = getattr(options, "normalization_mode", None)
        self._encoded = mode is not None and int(mode) != 0

    def encode(self, data: bytes) -> bytes:
        return base64.b32encode(data) if self._encoded else data

    def decode(self, stored: bytes) -> bytes:
        if not self._encoded:
            return stored
        # The object holding this content may be another value that
        # normalizes alike: undo what normalization may have folded.
        text = unicodedata.normalize("NFKC", stored.decode(errors="replace"))
        return base64.b32decode(text.strip(string.whitespace), casefold=True)
