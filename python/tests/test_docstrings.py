"""Docstring layout of the Store members: summary, sections, indentation."""

from __future__ import annotations

import re

import pytest

from vantorel import Store

SUMMARIES = {
    "open": "Open or create a store at the given path.",
    "put": "Store a key-value pair.",
    "count_keys": "Count total keys in the store.",
    "count_unique_values": "Count unique deduplicated values.",
    "list_keys": "List keys with optional limit and prefix filter.",
    "sweep": "Delete expired and orphaned objects.",
    "prune": "Delete objects by age or idle time.",
    "evict_lru": "Evict LRU objects until target size is reached.",
    "get_health": "Get store health statistics.",
    "get_object_id": "Get internal object ID for a key (returns bytes).",
    "refresh": "Catch up with the store's writer.",
    "touch": "Set or remove the expiry of a key without rewriting its value.",
    "expire_time": "Get the time at which a key expires.",
    "expire": "Delete the keys whose expiry has passed.",
    "__len__": "Return the number of keys, as count_keys() does.",
    "__bool__": "Return True if the store holds a key.",
}

ONE_LINE = {
    "delete": "Delete a key from the store.",
    "flush": "Flush pending writes to disk.",
    "close": "Close the store.",
}

PROPERTIES = {
    "total_bytes": "Total store size in bytes.",
    "path": "Database path, or the PostgreSQL URL without its password.",
    "closed": "True if store is closed.",
    "read_only": "True if the store was opened read-only.",
    "options": "Copy of the options the store was opened with.",
}

HEADERS = {"Args:", "Returns:", "Raises:"}


def own_docstrings(member: str) -> list[str]:
    """The member's docstrings, without the signature lines pybind11 adds."""
    doc = getattr(Store, member).__doc__
    doc = doc.split("Overloaded function.\n", 1)[-1]
    signature = re.compile(rf"^(?:\d+\. )?{member}\(.*$", re.MULTILINE)
    return [chunk[2:].rstrip("\n") for chunk in signature.split(doc)[1:]]


def assert_layout(doc: str, indent: int) -> None:
    lines = doc.split("\n")
    assert lines[-1] == " " * indent, "ends with a newline and the indent"
    in_header = False
    for line in lines[1:-1]:
        if not line:
            in_header = False
            continue
        stripped = line.lstrip(" ")
        expected = indent + 4 if in_header else indent
        assert len(line) - len(stripped) == expected, line
        in_header = in_header or stripped in HEADERS


@pytest.mark.parametrize(("member", "summary"), SUMMARIES.items(), ids=SUMMARIES.keys())
def test_multi_line_docstrings(member: str, summary: str) -> None:
    [doc] = own_docstrings(member)
    assert doc.split("\n", 1)[0] == summary
    assert_layout(doc, 11 if member == "get_object_id" else 8)


def test_get_overloads_in_order() -> None:
    first, second = own_docstrings("get")
    assert first.startswith("Get value for key.\n")
    assert second.startswith("Get value for key, or return default if not found.\n")
    for doc in (first, second):
        assert_layout(doc, 8)


@pytest.mark.parametrize(("member", "text"), ONE_LINE.items(), ids=ONE_LINE.keys())
def test_one_line_docstrings(member: str, text: str) -> None:
    assert own_docstrings(member) == [text]


@pytest.mark.parametrize(("member", "text"), PROPERTIES.items(), ids=PROPERTIES.keys())
def test_property_docstrings(member: str, text: str) -> None:
    assert vars(Store)[member].__doc__ == text


def test_get_health_returns_section_lists_the_keys() -> None:
    [doc] = own_docstrings("get_health")
    assert doc.endswith(
        "        Returns:\n"
        "            Dict with keys: total_keys, total_objects, total_bytes,\n"
        "            expired_objects, orphaned_objects, oldest_object_age_s,\n"
        "            newest_access_age_s, dedup_ratio, keys_with_expiry,\n"
        "            expired_keys\n"
        "        "
    )


# Members written in Python (vantorel._mapping) keep Python's own layout.
PYTHON_SUMMARIES = {
    "clear": "Remove every key, in batches of writes.",
    "popitem": "Remove a key and return it with its value, as ``(key, value)``.",
    "update": "Store many key-value pairs in one atomic write, as dict.update does.",
    "__eq__": "True if ``other`` is a mapping of the same keys to equal values.",
}


@pytest.mark.parametrize(
    ("member", "summary"), PYTHON_SUMMARIES.items(), ids=PYTHON_SUMMARIES.keys()
)
def test_python_members_docstrings(member: str, summary: str) -> None:
    assert getattr(Store, member).__doc__.split("\n", 1)[0] == summary
