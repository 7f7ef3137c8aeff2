"""Opening and closing a Store, its protocols, properties and errors."""

from __future__ import annotations

import os

from pathlib import Path

import pytest

import vantorel
from vantorel import Store

CLOSED = "^Store is closed$"


def test_open_store_reports_path_and_state(db_path: str) -> None:
    store = Store.open(db_path)
    assert store.closed is False
    assert store.path == db_path
    assert repr(store) == f"<vantorel.Store path='{db_path}' closed=False>"
    store.close()


def test_close_is_idempotent_and_keeps_path(db_path: str) -> None:
    store = Store.open(db_path)
    assert store.close() is None
    assert store.closed is True
    assert store.path == db_path
    assert repr(store) == f"<vantorel.Store path='{db_path}' closed=True>"
    assert store.close() is None


def test_with_binds_the_opened_object_and_closes(db_path: str) -> None:
    store = Store.open(db_path)
    with store as bound:
        assert bound is store
    assert store.closed


def test_with_closes_when_the_block_raises(db_path: str) -> None:
    store = Store.open(db_path)
    with pytest.raises(KeyError, match="inside"), store:
        raise KeyError("inside")
    assert store.closed


def test_with_refuses_a_closed_store(closed_store: Store) -> None:
    with pytest.raises(ValueError, match=CLOSED), closed_store:
        pass


def test_exit_takes_three_positional_arguments(db_path: str) -> None:
    store = Store.open(db_path)
    with pytest.raises(TypeError):
        store.__exit__(None, None)  # type: ignore[call-arg]
    assert store.__exit__(None, None, None) is None
    assert store.closed


def test_bytes_path_reads_back_as_str(tmp_path: Path) -> None:
    path = tmp_path / "db"
    with Store.open(bytes(path)) as store:
        assert store.path == str(path)


def test_repr_copies_quotes_unescaped(tmp_path: Path) -> None:
    path = str(tmp_path / "it's")
    with Store.open(path) as store:
        assert repr(store) == f"<vantorel.Store path='{path}' closed=False>"


UNDECODABLE = b"db-\xff\xfe"  # not UTF-8: a name Python shows with surrogate escapes


@pytest.mark.parametrize(
    "open_path",
    [
        lambda folder: Store.open(folder + UNDECODABLE),
        lambda folder: Store.open(bytearray(folder + UNDECODABLE)),
        lambda folder: Store.open(os.fsdecode(folder + UNDECODABLE)),
        lambda folder: vantorel.open(Path(os.fsdecode(folder + UNDECODABLE))),
        lambda folder: vantorel.open(folder + UNDECODABLE),
    ],
    ids=["bytes", "bytearray", "escaped str", "PathLike", "open bytes"],
)
def test_undecodable_path_reads_back_as_python_shows_file_names(tmp_path: Path, open_path) -> None:
    folder = bytes(tmp_path) + b"/"
    shown = os.fsdecode(folder + UNDECODABLE)
    store = open_path(folder)
    assert store.path == shown
    assert repr(store) == f"<vantorel.Store path='{shown}' closed=False>"
    store.put("k", "v")
    store.close()
    assert os.listdir(tmp_path) == [os.fsdecode(UNDECODABLE)]
    with Store.open(store.path) as again:  # the shown path opens the same store
        assert again.get("k") == b"v"


def test_total_bytes_follows_stored_values(store: Store) -> None:
    assert store.total_bytes == 0
    store.put("a", b"12345")
    store.put("b", b"12345")
    assert store.total_bytes == 5


def test_data_survives_close_and_reopen(db_path: str) -> None:
    with Store.open(db_path) as store:
        store.put("kept", "value")
        store.put("twin", "value")
    with Store.open(db_path) as store:
        assert store.get("kept") == b"value"
        assert store.get_object_id("kept") == store.get_object_id("twin")
        assert store.count_keys() == 2


def test_store_has_no_constructor() -> None:
    with pytest.raises(TypeError, match="No constructor defined"):
        Store()


def test_open_refuses_options_of_another_type(db_path: str) -> None:
    with pytest.raises(TypeError):
        Store.open(db_path, {"max_retries": 1})  # type: ignore[arg-type]


def test_open_fails_with_io_error_on_a_file(tmp_path: Path) -> None:
    not_a_directory = tmp_path / "file"
    not_a_directory.write_bytes(b"")
    with pytest.raises(vantorel.IOError) as raised:
        Store.open(str(not_a_directory))
    assert raised.value.args[0].startswith("IO error: ")
    assert not isinstance(raised.value, OSError)


def test_second_open_of_one_path_fails_on_the_lock(store: Store) -> None:
    with pytest.raises(vantorel.StoreInUseError) as raised:
        Store.open(store.path)
    assert isinstance(raised.value, vantorel.IOError)
    assert raised.value.args[0] == (
        f"IO error: store at {store.path} is already open for writing (by process "
        f"{os.getpid()}); open it with read_only=True to read it meanwhile"
    )
    store.put("k", "still working")
    assert store.get("k") == b"still working"


SPELLINGS = {
    "relative": lambda db: os.path.relpath(db),
    "symbolic-link": lambda db: (db.parent / "link").symlink_to(db) or db.parent / "link",
    "double-slash": lambda db: f"{db.parent}//{db.name}",
    "trailing-slash": lambda db: f"{db}/",
}


@pytest.mark.parametrize("spell", SPELLINGS.values(), ids=SPELLINGS.keys())
def test_second_open_under_another_spelling_fails_until_the_first_closes(
    tmp_path: Path, spell  # noqa: ANN001
) -> None:
    # A second writable handle on one database would overwrite its files.
    db = tmp_path / "db"
    other = str(spell(db))
    with Store.open(str(db)) as first:
        with pytest.raises(vantorel.StoreInUseError) as raised:
            Store.open(other)
        assert raised.value.args[0] == (
            f"IO error: store at {other} is already open for writing (by process "
            f"{os.getpid()}); open it with read_only=True to read it meanwhile"
        )
        first.put("k", "first")
    with Store.open(other) as second:
        assert second.get("k") == b"first"


def test_path_with_a_nul_byte_is_refused(tmp_path: Path) -> None:
    with pytest.raises(vantorel.InvalidArgumentError) as raised:
        Store.open(str(tmp_path / "db") + "\0tail")
    assert raised.value.args == ("Invalid argument: path contains a NUL byte",)
    assert not (tmp_path / "db").exists()


def test_damaged_store_raises_corruption_error(db_path: str) -> None:
    Store.open(db_path).close()
    (Path(db_path) / "CURRENT").write_text("no newline")
    with pytest.raises(vantorel.CorruptionError, match="^Corruption: "):
        Store.open(db_path)


def test_class_docstring_and_member_order() -> None:
    assert Store.__doc__.startswith("Content-deduplicated key-value store.\n\n    Can be used")
    assert Store.__doc__.endswith("            store.close()\n    ")
    members = [
        name
        for name in vars(Store)
        if not name.startswith("_")
        or name
        in {
            "__enter__",
            "__exit__",
            "__contains__",
            "__setitem__",
            "__getitem__",
            "__delitem__",
            "__len__",
            "__bool__",
            "__repr__",
            "__iter__",
            "__eq__",
            "__hash__",
        }
    ]
    assert members == [
        "open",
        "put",
        "get",
        "delete",
        "count_keys",
        "count_unique_values",
        "list_keys",
        "sweep",
        "prune",
        "evict_lru",
        "get_health",
        "total_bytes",
        "path",
        "closed",
        "flush",
        "get_object_id",
        "close",
        "__enter__",
        "__exit__",
        "__contains__",
        "__setitem__",
        "__getitem__",
        "__delitem__",
        "__len__",
        "__bool__",
        "__repr__",
        "checkpoint",
        "verify",
        "recount_bytes",
        "enforce_size_limit",
        "sweep_keys",
        "compact",
        "read_only",
        "refresh",
        "Iterator",
        "get_many",
        "keys",
        "values",
        "items",
        "__iter__",
        "add",
        "pop",
        "setdefault",
        "touch",
        "expire_time",
        "expire",
        "options",
        "write",
        "batch",
        "put_many",
        "delete_many",
        "memoize",
        "clear",
        "popitem",
        "__eq__",
        "__hash__",
        "update",
    ]


# Every member that needs an open store, called with arguments it accepts,
# and again with a value of the wrong type where it takes one: the closed
# check comes first.
CLOSED_CALLS = {
    "put": lambda s: s.put("k", "v"),
    "put_bad_value": lambda s: s.put("k", 1),
    "get": lambda s: s.get("k"),
    "get_default": lambda s: s.get("k", None),
    "get_many": lambda s: s.get_many(["k"]),
    "keys": lambda s: s.keys(),
    "items": lambda s: s.items("p", decode=True),
    "iter": iter,
    "delete": lambda s: s.delete("k"),
    "count_keys": lambda s: s.count_keys(),
    "count_unique_values": lambda s: s.count_unique_values(True),
    "list_keys": lambda s: s.list_keys(),
    "sweep": lambda s: s.sweep(),
    "prune": lambda s: s.prune(),
    "evict_lru": lambda s: s.evict_lru(0),
    "get_health": lambda s: s.get_health(),
    "total_bytes": lambda s: s.total_bytes,
    "flush": lambda s: s.flush(),
    "get_object_id": lambda s: s.get_object_id("k"),
    "enter": lambda s: s.__enter__(),
    "contains": lambda s: "k" in s,
    "setitem": lambda s: s.__setitem__("k", "v"),
    "setitem_bad_value": lambda s: s.__setitem__("k", bytearray(b"v")),
    "getitem": lambda s: s["k"],
    "delitem": lambda s: s.__delitem__("k"),
    "len": len,
    "truth": bool,
    "checkpoint": lambda s: s.checkpoint("copy"),
    "verify": lambda s: s.verify(deep=True),
    "recount_bytes": lambda s: s.recount_bytes(),
    "enforce_size_limit": lambda s: s.enforce_size_limit(),
    "sweep_keys": lambda s: s.sweep_keys(),
    "compact": lambda s: s.compact(),
    "refresh": lambda s: s.refresh(),
    "put_bad_ttl": lambda s: s.put("k", "v", ttl=-1),
    "put_both_expiries": lambda s: s.put("k", "v", ttl=1, expire_at=2),
    "add_bad_expire_at": lambda s: s.add("k", "v", expire_at="tomorrow"),
    "touch": lambda s: s.touch("k", ttl=1),
    "touch_bad_ttl": lambda s: s.touch("k", ttl=True),
    "expire_time": lambda s: s.expire_time("k"),
    "expire": lambda s: s.expire(),
}


@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_closed_store_refuses_every_member(closed_store: Store, call) -> None:
    with pytest.raises(ValueError, match=CLOSED):
        call(closed_store)


def test_argument_types_are_checked_before_the_closed_check(closed_store: Store) -> None:
    with pytest.raises(TypeError, match="incompatible function arguments"):
        closed_store.put(1, "v")  # type: ignore[arg-type]


# Each failure a caller must tell apart reaches its class through the
# engine's failure kind, not through its message; the rest by status code.
FAILURE_CLASSES = {
    "write-on-read-only": (
        lambda writer, reader: reader.put("k", "v"),
        vantorel.ReadOnlyError,
        "Not implemented: store is open read-only",
    ),
    "second-writer": (
        lambda writer, reader: vantorel.open(writer.path),
        vantorel.StoreInUseError,
        "IO error: store at {path} is already open for writing (by process {pid}); "
        "open it with read_only=True to read it meanwhile",
    ),
    "missing-key": (lambda writer, reader: writer.delete("absent"), vantorel.NotFoundError, None),
}


@pytest.mark.parametrize(
    ("fail", "error_class", "message"), FAILURE_CLASSES.values(), ids=FAILURE_CLASSES.keys()
)
def test_failures_map_to_their_classes(store: Store, fail, error_class, message) -> None:
    with vantorel.open(store.path, read_only=True) as reader:
        with pytest.raises(vantorel.VantorelError) as raised:
            fail(store, reader)
    assert type(raised.value) is error_class
    if message is not None:
        assert raised.value.args[0] == message.format(path=store.path, pid=os.getpid())


class BytesPathLike:
    """A path-like object whose path is bytes."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return os.fsencode(self.path)


PATH_FORMS = {
    "pathlib": Path,
    "bytes-path-like": BytesPathLike,
    "str": str,
}


@pytest.mark.parametrize("form", PATH_FORMS.values(), ids=PATH_FORMS.keys())
def test_every_path_parameter_takes_a_path_like(tmp_path: Path, form) -> None:
    with Store.open(form(tmp_path / "db")) as store:
        assert store.path == str(tmp_path / "db")
        store["k"] = b"v"
        store.checkpoint(form(tmp_path / "copy"))
    with Store.open(form(tmp_path / "copy"), read_only=True) as copy:
        assert copy["k"] == b"v"


def test_a_path_of_another_type_is_refused(tmp_path: Path) -> None:
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Store.open(42)  # type: ignore[arg-type]
