"""Which Store methods a remote store offers, and the command each sends:
one table, from which RemoteStore and vantorel.aio's remote store make their
methods (blocking and coroutine), with the Store's own docstrings."""

from __future__ import annotations

import inspect
import re
from collections.abc import Callable
from typing import Any

from . import _remote_commands as commands
from ._vantorel import Store

# Method name -> command builder. The special methods' Store names are the
# keys; their builders are named for what they do.
METHODS: dict[str, Callable[..., Any]] = {
    "get": commands.get,
    "put": commands.put,
    "delete": commands.delete,
    "add": commands.add,
    "pop": commands.pop,
    "setdefault": commands.setdefault,
    "touch": commands.touch,
    "expire_time": commands.expire_time,
    "get_many": commands.get_many,
    "delete_many": commands.delete_many,
    "list_keys": commands.list_keys,
    "count_keys": commands.count_keys,
    "count_unique_values": commands.count_unique_values,
    "get_health": commands.get_health,
    "get_object_id": commands.get_object_id,
    "sweep": commands.sweep,
    "sweep_keys": commands.sweep_keys,
    "expire": commands.expire,
    "prune": commands.prune,
    "evict_lru": commands.evict_lru,
    "recount_bytes": commands.recount_bytes,
    "enforce_size_limit": commands.enforce_size_limit,
    "compact": commands.compact,
    "flush": commands.flush,
    "verify": commands.verify,
    "checkpoint": commands.checkpoint,
}

SPECIAL_METHODS: dict[str, Callable[..., Any]] = {
    "__contains__": commands.contains,
    "__getitem__": commands.getitem,
    "__setitem__": commands.setitem,
    "__delitem__": commands.delitem,
    "__len__": commands.length,
}

_SIGNATURE_LINE = re.compile(r"^(?:\d+\. )?\w+\(.*\) -> .*$\n?", re.MULTILINE)


def store_doc(name: str, lead: str) -> str:
    """``lead``, then the docstring of Store.<name> without the signature
    lines the binding adds."""
    doc = getattr(Store, name).__doc__ or ""
    doc = doc.split("Overloaded function.\n", 1)[-1]
    body = _SIGNATURE_LINE.sub("", doc).strip("\n")
    return f"{lead}\n\n        {body.strip()}\n        " if body else lead


def make_methods(
    run: Callable[..., Callable[..., Any]], lead: str
) -> dict[str, Callable[..., Any]]:
    """The remote store's methods: ``run(name, builder)`` gives each one's
    body; ``lead`` (with {name}) begins its docstring."""
    made = {}
    for name, builder in {**METHODS, **SPECIAL_METHODS}.items():
        method = run(name, builder)
        method.__name__ = name
        method.__doc__ = store_doc(name, lead.format(name=name))
        method.__signature__ = _with_self(builder)  # type: ignore[attr-defined]
        made[name] = method
    return made


def _with_self(builder: Callable[..., Any]) -> inspect.Signature:
    signature = inspect.signature(builder)
    self_parameter = inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)
    return signature.replace(
        parameters=[self_parameter, *signature.parameters.values()],
        return_annotation=inspect.Signature.empty,
    )
