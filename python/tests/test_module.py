"""The module frame: attributes, exception classes, the package layer."""

from __future__ import annotations

import builtins
import importlib
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vantorel
from vantorel import _vantorel

EXCEPTION_NAMES = [
    "VantorelError",
    "NotFoundError",
    "InvalidArgumentError",
    "IOError",
    "CorruptionError",
    "BusyError",
    "TimedOutError",
    "ReadOnlyError",
]


# Set by the import system rather than by the module body.
IMPORT_ATTRIBUTES = {"__name__", "__package__", "__loader__", "__spec__", "__file__"}


def test_attributes_are_defined_in_order() -> None:
    defined = [name for name in vars(_vantorel) if name not in IMPORT_ATTRIBUTES]
    assert defined == [
        "__doc__",
        *EXCEPTION_NAMES,
        "StoreInUseError",
        "DedupMode",
        "NormalizationMode",
        "Options",
        "HealthStats",
        "Store",
        "_redact_location",
        "_is_postgres_location",
        "__version__",
        "SEMANTIC_AVAILABLE",
        "SERVER_AVAILABLE",
        "WriteBatch",
        "copy",
        "_serve",
        "_server_usage",
        "_server_socket_path",
    ]


def test_version_and_feature_flags() -> None:
    assert _vantorel.__version__ == "0.2.0"
    assert _vantorel.SEMANTIC_AVAILABLE is False
    assert _vantorel.SERVER_AVAILABLE is True


def test_module_has_no_functions_or_enum_members() -> None:
    # copy is the one public function. The server's entry points are
    # private: `vantorel serve` and the client's socket lookup call them; so
    # are the package's reading and redaction of a store's URL.
    functions = {
        name for name, v in vars(_vantorel).items() if callable(v) and not isinstance(v, type)
    }
    assert functions == {
        "copy",
        "_serve",
        "_server_usage",
        "_server_socket_path",
        "_redact_location",
        "_is_postgres_location",
    }
    assert not hasattr(_vantorel, "EXACT")
    assert not hasattr(_vantorel, "open")


@pytest.mark.parametrize("name", EXCEPTION_NAMES)
def test_exception_classes_present_as_package_members(name: str) -> None:
    error_class = getattr(_vantorel, name)
    assert error_class.__module__ == "vantorel"
    assert error_class.__name__ == name
    assert error_class.__qualname__ == name
    expected_bases = {
        "VantorelError": (Exception,),
        # A KeyError too, for code written against any mapping.
        "NotFoundError": (vantorel.VantorelError, KeyError),
    }.get(name, (vantorel.VantorelError,))
    assert error_class.__bases__ == expected_bases


def test_store_in_use_error_is_an_io_error_with_a_docstring() -> None:
    error_class = _vantorel.StoreInUseError
    assert (error_class.__module__, error_class.__qualname__) == ("vantorel", "StoreInUseError")
    assert error_class.__bases__ == (vantorel.IOError,)
    assert error_class.__doc__.startswith("Opening for writing a store that another process")
    assert vantorel.StoreInUseError is error_class


def test_io_error_is_not_the_builtin_os_error() -> None:
    assert vantorel.IOError is not builtins.IOError
    assert not issubclass(vantorel.IOError, OSError)


def test_closed_store_error_is_not_a_vantorel_error(closed_store: vantorel.Store) -> None:
    with pytest.raises(ValueError, match="^Store is closed$") as raised:
        closed_store.count_keys()
    assert not isinstance(raised.value, vantorel.VantorelError)


def test_reimport_returns_the_same_module_and_classes() -> None:
    error_class = _vantorel.NotFoundError
    again = importlib.import_module("vantorel._vantorel")
    assert again is _vantorel
    assert again.NotFoundError is error_class


def test_package_reexports_every_public_name() -> None:
    public = {name for name in vars(_vantorel) if not name.startswith("_")}
    # The package's own: open, and the client of a store server.
    assert set(vantorel.__all__) == public | {"open", "connect", "RemoteStore", "ServerConnectionError"}
    for name in public:
        assert getattr(vantorel, name) is getattr(_vantorel, name)
    assert vantorel.__version__ == "0.2.0"


def test_package_open_takes_path_like_and_default_options(tmp_path: Path) -> None:
    with vantorel.open(tmp_path / "db") as store:
        assert store.path == str(tmp_path / "db")
    options = vantorel.Options()
    options.max_retries = 0
    with vantorel.open(tmp_path / "db", options) as store:
        with pytest.raises(vantorel.TimedOutError):
            store.put("k", "v")


def test_module_docstring_example_runs(tmp_path: Path) -> None:
    doc = _vantorel.__doc__
    assert doc.startswith("\nVantorel: Content-deduplicated key-value store.\n")
    assert doc.endswith("    store.close()\n")
    example = doc.split("Basic usage:\n", 1)[1]
    code = "\n".join(line[4:] for line in example.splitlines())
    exec(code.replace("/path/to/db", str(tmp_path / "db")), {})  # noqa: S102


def test_missing_compiled_module_says_how_to_build(tmp_path: Path) -> None:
    # The pure-Python package alone, as in a source tree that was never built.
    (tmp_path / "vantorel").mkdir()
    shutil.copy(Path(vantorel.__file__), tmp_path / "vantorel" / "__init__.py")
    result = subprocess.run(
        [sys.executable, "-c", "import vantorel"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode != 0
    assert "ImportError" in result.stderr
    assert "pip install ." in result.stderr
