"""The rest of the mutable-mapping protocol, over a store's public methods.

:class:`StoreMapping` holds what ``collections.abc.MutableMapping`` adds on
top of item access (``clear``, ``popitem``, ``==``, ``update`` in all of
``dict.update``'s forms), written only against the methods every store class
offers (``list_keys``, ``delete``, ``delete_many``, ``pop``, ``items``,
``put_many``), so that a store written in Python inherits it and a compiled
one receives it through :func:`install`. Either way the class is registered
as a ``MutableMapping``.
"""

from __future__ import annotations

import collections.abc
from typing import Any

# Keys removed per write by clear().
_CLEAR_BATCH = 1000


class StoreMapping:
    """Mapping methods for a store class; see the module docstring."""

    def clear(self) -> None:
        """Remove every key, in batches of writes.

        Not one transaction: each batch of keys is removed atomically, the
        batches one after another, until a listing finds no key left. A
        concurrent reader sees the store shrink batch by batch; a key that
        a concurrent writer stores meanwhile is removed if a later batch
        lists it, so clear() returns once no writer adds keys faster than it
        removes them. Keys whose expiry has passed are removed too.
        """
        store: Any = self
        while True:
            keys = store.list_keys(limit=_CLEAR_BATCH)
            if not keys:
                return
            try:
                store.delete_many(keys)
            except KeyError:
                # Another writer removed one of them first: the batch wrote
                # nothing, so remove the rest one at a time.
                for key in keys:
                    try:
                        store.delete(key)
                    except KeyError:
                        pass

    def popitem(self) -> tuple[str | bytes, bytes]:
        """Remove a key and return it with its value, as ``(key, value)``.

        Takes the first key in byte order that still has a value; reading
        and removing it is one transaction, as in pop().

        Raises:
            KeyError: If the store holds no key with a value (NotFoundError,
                a KeyError)
        """
        store: Any = self
        missing = object()
        for key in store.keys():
            value = store.pop(key, missing)
            if value is not missing:
                return key, value
        raise KeyError("popitem(): store is empty")

    def __eq__(self, other: object) -> bool:
        """True if ``other`` is a mapping of the same keys to equal values.

        Keys are compared as the store yields them (str, or bytes for a key
        that is not UTF-8) and values as bytes. Reads every entry of both.
        """
        if not isinstance(other, collections.abc.Mapping):
            return NotImplemented
        store: Any = self
        return dict(store.items()) == dict(other.items())

    # Equal stores need not hash alike: a store is hashed by identity, as it
    # is a handle on a directory, not a value.
    __hash__ = object.__hash__

    def update(self, other: Any = (), /, **kwargs: bytes | str) -> None:
        """Store many key-value pairs in one atomic write, as dict.update does.

        Args:
            other: A mapping, an object with keys() and __getitem__, or an
                iterable of (key, value) pairs
            **kwargs: More pairs, stored after those of other

        Raises:
            ValueError: If an item of other is not a pair; nothing is written
            TypeError: If other is none of these, or a key or value is of a
                type put does not take; nothing is written
        """
        store: Any = self
        store.put_many(_update_pairs(other, kwargs))


# Handed on whole to put_many, which refuses text where pairs are expected
# instead of taking it apart into characters.
_TEXT = (str, bytes, bytearray)


def _update_pairs(other: Any, kwargs: dict[str, Any]) -> Any:
    """What put_many gets for dict.update(other, **kwargs): the pairs in
    order, each checked as dict.update checks it."""
    if isinstance(other, _TEXT):
        return other
    if hasattr(other, "keys"):
        pairs = [(key, other[key]) for key in other.keys()]
    else:
        pairs = [_checked_pair(index, item) for index, item in enumerate(other)]
    pairs.extend(kwargs.items())
    return pairs


def _checked_pair(index: int, item: Any) -> Any:
    if isinstance(item, _TEXT):
        return item
    try:
        pair = tuple(item)
    except TypeError:
        raise TypeError(
            f"cannot convert dictionary update sequence element #{index} to a sequence"
        ) from None
    if len(pair) != 2:
        raise ValueError(
            f"dictionary update sequence element #{index} has length {len(pair)}; "
            "2 is required"
        )
    return pair


def install(cls: type) -> None:
    """Give a compiled store class StoreMapping's methods and register it
    as a MutableMapping. A class written in Python inherits StoreMapping
    and calls register() instead."""
    for name in ("clear", "popitem", "__eq__", "__hash__", "update"):
        setattr(cls, name, vars(StoreMapping)[name])
    register(cls)


def register(cls: type) -> None:
    """Register a store class as a collections.abc.MutableMapping."""
    collections.abc.MutableMapping.register(cls)
