"""A store's location: a directory or a PostgreSQL URL, which is passed on
untouched and never shown with its password (path, repr, exceptions, the
command line's error line)."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pg_support
import pytest
import server_process
from server_support import ServerProcess

import vantorel
from vantorel import _location, _vantorel

SECRET = "s3cret-Pa55"

REDACTED = {
    "user-info": ("postgresql://u:{s}@h:5432/db?store=x", "postgresql://u:***@h:5432/db?store=x"),
    "postgres-scheme": ("postgres://u:{s}@h/db", "postgres://u:***@h/db"),
    "parameter": (
        "postgresql://u@h/db?password={s}&store=x",
        "postgresql://u@h/db?password=***&store=x",
    ),
    "encoded-parameter-name": (
        "postgresql:///db?host=/d&pass%77ord={s}",
        "postgresql:///db?host=/d&pass%77ord=***",
    ),
    "at-in-password": ("postgresql://u:a@{s}@h/db", "postgresql://u:***@h/db"),
    "no-user": ("postgresql://:{s}@h", "postgresql://:***@h"),
    "no-password": ("postgresql://u@h/db?passwordx=1&store=s", None),
    "socket-form": ("postgresql:///db?host=/tmp/d&user=u&store=s", None),
    "directory": ("/var/lib/{s}/db", None),
}


@pytest.mark.parametrize(("given", "expected"), REDACTED.values(), ids=REDACTED.keys())
def test_shown_location_hides_only_the_password(given: str, expected: str | None) -> None:
    location = given.format(s=SECRET)
    assert _location.shown(location) == (location if expected is None else expected)
    assert _location.has_password(location) == (expected is not None)


@pytest.mark.parametrize(
    "location",
    ["postgresql://u@h/db?store=x", "postgres://h/db", "postgresql:///db?host=/d&store=s"],
)
def test_a_url_is_a_url_and_passes_untouched(location: str) -> None:
    assert _location.is_url(location)
    assert _location.location(location) is location


def test_a_path_like_is_a_path() -> None:
    assert not _location.is_url(b"postgresql://h/db")
    assert _location.location(os.path.join("a", "postgresql:")) == os.path.join("a", "postgresql:")


def test_shared_open_and_connect_refuse_a_url_without_showing_its_password() -> None:
    url = f"postgresql:///db?host=/nowhere&password={SECRET}&store=x"
    with pytest.raises(ValueError, match="every process opens a PostgreSQL store") as shared:
        vantorel.open(url, shared=True)
    with pytest.raises(ValueError, match="PostgreSQL store has no server") as connected:
        vantorel.connect(url)
    assert SECRET not in str(shared.value) + str(connected.value)


def _cli(
    *args: str, env: dict[str, str] | None = None, stdin: str = ""
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "vantorel", *args],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, **(env or {})},
    )


@pytest.mark.parametrize("command", [["ls"], ["put", "k", "-"], ["serve"]])
def test_cli_refuses_a_password_in_its_arguments(command: list[str]) -> None:
    url = f"postgresql://vantorel:{SECRET}@/vantorel?host=/nowhere&store=x"
    done = _cli(command[0], url, *command[1:])
    assert done.returncode == 2
    assert SECRET not in done.stderr + done.stdout
    assert "PGPASSWORD" in done.stderr
    assert "postgresql://vantorel:***@/vantorel?host=/nowhere&store=x" in done.stderr


@pytest.fixture(scope="module")
def guarded_cluster() -> Iterator[object]:
    """A cluster that asks for the password SECRET."""
    if pg_support.given_url() is None:
        pg_support.require_postgres()
    with pg_support.cluster_module().Cluster.started(password=SECRET) as cluster:
        pg_support.require_backend(cluster.url(), SECRET)
        yield cluster


def _with_password(url: str, password: str) -> str:
    return url.replace("postgresql:///", f"postgresql://vantorel:{password}@/", 1)


@pytest.mark.parametrize("read_only", [False, True], ids=["writer", "reader"])
@pytest.mark.parametrize("server", ["refusing", "absent"])
def test_a_password_stays_out_of_the_exception(
    guarded_cluster, read_only: bool, server: str
) -> None:
    wrong = "Wr0ng-" + SECRET
    url = guarded_cluster.url("refused")
    if server == "absent":
        url = url.replace(str(guarded_cluster.root), str(guarded_cluster.root / "none"))
    with pytest.raises(vantorel.VantorelError) as refused:
        vantorel.open(_with_password(url, wrong), read_only=read_only)
    shown = str(refused.value) + repr(refused.value) + "".join(map(str, refused.value.args))
    assert wrong not in shown
    assert SECRET not in shown


def test_path_and_repr_show_the_url_without_its_password(guarded_cluster) -> None:
    url = _with_password(guarded_cluster.url("shown"), SECRET)
    with vantorel.open(url) as store:
        store.put("k", "v")
        assert SECRET not in store.path + repr(store)
        assert store.path == _with_password(guarded_cluster.url("shown"), "***")
    with vantorel.open(url, read_only=True) as reader:
        assert reader.get("k") == b"v"
        assert SECRET not in reader.path + repr(reader)


def test_cli_takes_the_password_from_the_environment(guarded_cluster) -> None:
    url = guarded_cluster.url("cli")
    put = _cli("put", url, "k", "-", env={"PGPASSWORD": SECRET}, stdin="value")
    assert put.returncode == 0, put.stderr
    got = _cli("get", url, "k", env={"PGPASSWORD": SECRET})
    assert (got.returncode, got.stdout) == (0, "value"), got.stderr
    refused = _cli("get", url, "k", env={"PGPASSWORD": "Wr0ng-" + SECRET})
    assert refused.returncode == 1
    assert SECRET not in refused.stderr
    assert refused.stderr.startswith("vantorel: ")


def test_a_server_socket_of_a_url_is_no_directory_of_it() -> None:
    url = "postgresql:///vantorel?host=/tmp/d&user=u&store=s"
    socket = _vantorel._server_socket_path(url)
    assert "postgresql" not in socket and not socket.startswith(os.getcwd())
    assert socket != _vantorel._server_socket_path(url + "2")


def test_the_server_refuses_a_password_in_its_arguments() -> None:
    server_process.require_server()
    url = f"postgresql://vantorel:{SECRET}@/vantorel?host=/nowhere&store=x"
    serve = "import sys; from vantorel import _vantorel; _vantorel._serve(sys.argv[1:])"
    done = subprocess.run(
        [sys.executable, "-c", serve, url], capture_output=True, text=True, timeout=60
    )
    assert done.returncode != 0
    assert "InvalidArgumentError" in done.stderr and "PGPASSWORD" in done.stderr
    assert SECRET not in done.stderr + done.stdout


def test_a_store_in_postgresql_is_served(pg_store_url: str, tmp_path: Path) -> None:
    server_process.require_server()
    server = ServerProcess(pg_store_url, "--unix", str(tmp_path / "s.sock"))
    try:
        with vantorel.connect(server_process.address(server)) as remote:
            remote.put("k", "v")
            assert remote.path == pg_store_url
        with vantorel.open(pg_store_url) as store:
            assert store.get("k") == b"v"
    finally:
        server_process.stop(server)


def test_cli_reading_a_missing_store_in_postgresql_creates_none(pg_store_url: str) -> None:
    listed = _cli("ls", pg_store_url)
    assert listed.returncode == 1
    assert listed.stderr == f"vantorel: no vantorel store at {pg_store_url}\n"
    with pytest.raises(vantorel.NotFoundError):
        vantorel.open(pg_store_url, read_only=True)
