"""The members a RemoteStore has beside the Store's, or keeps otherwise:
its path and options read from the server, its address, read_only and
refresh, connecting by the store's path, and a docstring on every method."""

from __future__ import annotations

import os
from collections.abc import Iterator

import pytest
import server_process

import vantorel


@pytest.fixture
def served(db_path: str) -> Iterator[str]:
    """The address of a server on the store's own socket."""
    server_process.require_server()
    socket = vantorel._vantorel._server_socket_path(db_path)
    with server_process.serving(db_path, "--unix", socket) as server:
        yield server_process.address(server)


def test_connect_by_the_store_s_path(served: str, db_path: str) -> None:
    with vantorel.connect(db_path) as store:
        assert store.address == served
        assert store.path == os.path.realpath(db_path)
        store.put("k", "v")
    with vantorel.connect(served) as again:
        assert again.get("k") == b"v"


def test_options_read_read_only_and_refresh(served: str) -> None:
    with vantorel.connect(served) as store:
        options = store.options
        assert isinstance(options, vantorel.Options)
        assert options.normalization_mode == vantorel.Options().normalization_mode
        assert options.enable_gc is vantorel.Options().enable_gc
        assert store.read_only is False
        store.put("k", "v")
        assert store.refresh() is None
    with pytest.raises(ValueError, match="^Store is closed$"):
        store.refresh()


def test_connecting_by_a_path_without_a_server_is_a_connection_error(db_path: str) -> None:
    with pytest.raises(vantorel.ServerConnectionError):
        vantorel.connect(db_path)


def public_methods(cls: type) -> list[str]:
    return [name for name, member in vars(cls).items() if callable(member) and not name.startswith("_")]


@pytest.mark.parametrize(
    "cls", [vantorel.RemoteStore, vantorel.aio.AsyncRemoteStore], ids=["blocking", "asyncio"]
)
def test_every_method_and_property_has_a_docstring(cls: type) -> None:
    undocumented = [
        name
        for name, member in vars(cls).items()
        if not name.startswith("_") and (callable(member) or isinstance(member, property))
        and not member.__doc__
    ]
    assert undocumented == []
