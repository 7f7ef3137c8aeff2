"""CPython's own mapping-protocol tests (test.mapping_tests) run on a Store,
with str keys and bytes values: the values a store gives back as they were
stored. Tests whose fixtures are other types (int keys, list or None
values) have str/bytes versions here, and get() keeps its own contract
(see StoreFixtures.test_get)."""

from __future__ import annotations

import shutil
import tempfile
import unittest
from typing import Any

import pg_support
import pytest

import vantorel

mapping_tests = pytest.importorskip(
    "test.mapping_tests", reason="this Python ships without its test package"
)


class StoreFixtures:
    """Mixed into the test cases: type2test opens a new store in a directory
    of its own; each is closed and removed after the test."""

    # From the unittest.TestCase this is mixed into.
    assertRaises: Any
    assertIsNone: Any
    assertEqual: Any
    reference: dict[str, bytes]
    other: dict[str, bytes]
    inmapping: dict[str, bytes]
    _full_mapping: Any

    def setUp(self) -> None:
        self._dir = tempfile.mkdtemp(prefix="vantorel-mapping-")
        self._stores: list[vantorel.Store] = []

    def tearDown(self) -> None:
        for store in self._stores:
            store.close()
        shutil.rmtree(self._dir)

    def type2test(self) -> vantorel.Store:
        store = vantorel.open(f"{self._dir}/{len(self._stores)}")
        self._stores.append(store)
        return store

    def _reference(self) -> dict[str, bytes]:
        return {"1": b"2", "key1": b"value1", "key2": b"(1,2,3)"}


    def test_get(self) -> None:
        # Store.get(key) without a default raises NotFoundError (a
        # KeyError), where Mapping.get returns None: get(key, None) is the
        # Mapping form.
        d = self._full_mapping(self.reference)
        [(absent, _)] = self.other.items()
        [(present, value)] = self.inmapping.items()
        self.assertRaises(KeyError, d.get, absent)
        self.assertIsNone(d.get(absent, None))
        self.assertEqual(d.get(absent, 3), 3)
        self.assertEqual((d.get(present), d.get(present, 3)), (value, value))
        self.assertRaises(TypeError, d.get)
        self.assertRaises(TypeError, d.get, None, None, None)


class TestBasicMappingProtocol(StoreFixtures, mapping_tests.BasicTestMappingProtocol):
    pass


class TestMappingProtocol(StoreFixtures, mapping_tests.TestMappingProtocol):
    def test_constructor(self) -> None:
        # A store is opened, not built from pairs: the rest of the test
        # calls Store(x=1, y=2).
        mapping_tests.BasicTestMappingProtocol.test_constructor(self)
        self.assertIsNot(self._empty_mapping(), self._empty_mapping())

    @unittest.skip("dict.fromkeys builds a new mapping; a store has no constructor")
    def test_fromkeys(self) -> None: ...

    @unittest.skip("MutableMapping has no copy(); a store copies with checkpoint()")
    def test_copy(self) -> None: ...

    def test_values(self) -> None:
        mapping_tests.BasicTestMappingProtocol.test_values(self)
        self.assertEqual(list(self._full_mapping({"1": b"2"}).values()), [b"2"])

    def test_items(self) -> None:
        mapping_tests.BasicTestMappingProtocol.test_items(self)
        self.assertEqual(list(self._full_mapping({"1": b"2"}).items()), [("1", b"2")])

    def test_contains(self) -> None:
        d = self._empty_mapping()
        self.assertNotIn("a", d)
        d = self._full_mapping({"a": b"1", "b": b"2"})
        self.assertIn("a", d)
        self.assertIn("b", d)
        self.assertNotIn("c", d)
        self.assertRaises(TypeError, d.__contains__)

    def test_len(self) -> None:
        mapping_tests.BasicTestMappingProtocol.test_len(self)
        self.assertEqual(len(self._full_mapping({"a": b"1", "b": b"2"})), 2)

    def test_getitem(self) -> None:
        mapping_tests.BasicTestMappingProtocol.test_getitem(self)
        d = self._full_mapping({"a": b"1", "b": b"2"})
        d["c"] = b"3"
        d["a"] = b"4"
        self.assertEqual((d["a"], d["b"], d["c"]), (b"4", b"2", b"3"))
        del d["b"]
        self.assertEqual(d, {"a": b"4", "c": b"3"})
        self.assertRaises(TypeError, d.__getitem__)

    def test_clear(self) -> None:
        d = self._full_mapping({"1": b"1", "2": b"2", "3": b"3"})
        d.clear()
        self.assertEqual(d, {})
        self.assertRaises(TypeError, d.clear, None)

    def test_update(self) -> None:
        mapping_tests.BasicTestMappingProtocol.test_update(self)
        d = self._empty_mapping()
        d.update({"1": b"100"})
        d.update({"1": b"1", "2": b"2"})
        d.update()
        self.assertEqual(d, {"1": b"1", "2": b"2"})
        d = self._empty_mapping()
        d.update(x=b"100")
        d.update(x=b"1", y=b"2")
        self.assertEqual(d, {"x": b"1", "y": b"2"})
        d = self._empty_mapping()
        d.update([("x", b"100"), ("y", b"20")], x=b"1", y=b"2")
        self.assertEqual(d, {"x": b"1", "y": b"2"})
        d = self._full_mapping({"1": b"3", "2": b"4"})
        d.update(self._full_mapping({"1": b"2", "3": b"4"}).items())
        self.assertEqual(d, {"1": b"2", "2": b"4", "3": b"4"})

    def test_keys(self) -> None:
        mapping_tests.BasicTestMappingProtocol.test_keys(self)
        k = self._full_mapping({"a": b"1", "b": b"2"}).keys()
        self.assertIn("a", k)
        self.assertIn("b", k)
        self.assertNotIn("c", k)

    def test_setdefault(self) -> None:
        mapping_tests.BasicTestMappingProtocol.test_setdefault(self)
        d = self._empty_mapping()
        self.assertEqual(d.setdefault("key0", b""), b"")
        self.assertEqual(d.setdefault("key0", b"other"), b"")

    def test_popitem(self) -> None:
        mapping_tests.BasicTestMappingProtocol.test_popitem(self)
        for log2size in range(8):
            size = 2**log2size
            a = self._empty_mapping()
            a.update((repr(i), repr(i).encode()) for i in range(size))
            for _ in range(size):
                key, value = a.popitem()
                self.assertEqual(value, key.encode())
            self.assertFalse(a)

    def test_pop(self) -> None:
        mapping_tests.BasicTestMappingProtocol.test_pop(self)
        d = self._empty_mapping()
        self.assertEqual(d.pop("abc", b"def"), b"def")
        d["abc"] = b"def"
        self.assertEqual(d.pop("abc", 1), b"def")


class InPostgres:
    """Mixed in before StoreFixtures: type2test opens a new store of its own
    in the session's PostgreSQL database instead of a directory."""

    _stores: list[vantorel.Store]

    @pytest.fixture(autouse=True)
    def _database(self, pg_url: str, pg_store_name: str) -> None:
        self._pg_url = pg_url
        self._pg_name = pg_store_name

    def setUp(self) -> None:
        self._stores = []

    def tearDown(self) -> None:
        for store in self._stores:
            store.close()

    def type2test(self) -> vantorel.Store:
        name = f"{self._pg_name}_{len(self._stores)}"
        store = vantorel.open(pg_support.with_store(self._pg_url, name))
        self._stores.append(store)
        return store


class TestBasicMappingProtocolInPostgres(InPostgres, TestBasicMappingProtocol):
    pass


class TestMappingProtocolInPostgres(InPostgres, TestMappingProtocol):
    pass
