"""A throwaway PostgreSQL cluster for one benchmark run.

    with pg_cluster.Cluster() as cluster:
        store = vantorel.open(cluster.url("w14"))

`initdb` into a fresh temporary directory, `postgres` listening only on a
Unix socket in that directory (listen_addresses ''), every other setting
PostgreSQL's default (fsync on) unless given; on leaving, a fast shutdown
and the directory removed. PostgreSQL refuses to run as root, so when this
process is root the cluster's programs run as the `postgres` system user,
which owns the directory. The cluster's superuser has this process's user
name and local connections are trusted, so a client connects with libpq's
defaults and no password.

The postmaster is a servers.Server: its own process group, and SIGTERM
when this process dies, so a run killed on its timeout leaves no cluster
behind.
"""

from __future__ import annotations

import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any

import servers

BIN = Path(os.environ.get("VANTOREL_PG_BIN", "/usr/lib/postgresql/15/bin"))
DATABASE = "vantorel_bench"
# The socket's name in its directory (the default port, 5432).
SOCKET = ".s.PGSQL.5432"
# The user PostgreSQL's programs run as when this process is root.
SYSTEM_USER = "postgres"
COMMAND_TIMEOUT_S = 120.0
POLL_S = 0.05


def missing() -> str | None:
    """Why no cluster can start here, or None."""
    programs = ("initdb", "postgres", "pg_isready", "psql")
    absent = [name for name in programs if not (BIN / name).exists()]
    if absent:
        return f"not installed in {BIN}: {', '.join(absent)}"
    if os.geteuid() == 0:
        try:
            pwd.getpwnam(SYSTEM_USER)
        except KeyError:
            return f"running as root and there is no {SYSTEM_USER!r} user to run PostgreSQL as"
    return None


class Cluster:
    """A started cluster while inside `with`; `settings` are more `-c`
    settings for the postmaster (e.g. {"log_statement": "all"})."""

    def __init__(self, settings: dict[str, str] | None = None):
        self._settings = dict(settings or {})
        # The cluster's files and its socket, while started.
        self.directory: Path | None = None
        self._server: servers.Server | None = None

    @property
    def log_path(self) -> Path:
        """The postmaster's stderr: its log, read by the round-trip probe."""
        return self.directory / "postgres.log"

    def url(self, store: str, socket_dir: Path | None = None) -> str:
        """The URL of store `store` in the cluster's database, reached
        through the socket in `socket_dir` (by default the cluster's own)."""
        return f"postgresql:///{DATABASE}?host={socket_dir or self.directory}&store={store}"

    def __enter__(self) -> Cluster:
        self.directory = Path(tempfile.mkdtemp(prefix="vantorel-pg-"))
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc) -> None:
        if self._server is not None:
            self._server.stop()
            self._server = None
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)

    def psql(self, sql: str) -> str:
        """`sql` run in the cluster's database as its superuser; the rows,
        unaligned and without headers."""
        return self._psql(DATABASE, "-At", "-c", sql)

    def _psql(self, database: str, *args: str) -> str:
        return _run([BIN / "psql", "-X", "-q", "-h", self.directory, "-d", database, *args])

    def _start(self) -> None:
        owner = _owner()
        data = self.directory / "data"
        if owner:
            shutil.chown(self.directory, owner["user"], owner["group"])
        superuser = pwd.getpwuid(os.geteuid()).pw_name
        _run(
            [BIN / "initdb", "-D", str(data), "-U", superuser, "--auth=trust", "-E", "UTF8"],
            cwd=self.directory,
            **owner,
        )
        settings = {
            "listen_addresses": "",
            "unix_socket_directories": str(self.directory),
            **self._settings,
        }
        argv = [str(BIN / "postgres"), "-D", str(data)]
        for name, value in settings.items():
            argv += ["-c", f"{name}={value}"]
        self._server = servers.Server(
            argv,
            "postgres",
            reads_stdout=False,
            stderr_path=self.log_path,
            stop_signal=signal.SIGINT,  # fast shutdown: no waiting for clients
            cwd=self.directory,
            **owner,
        )
        self._wait_until_ready()
        self._psql("postgres", "-c", f"CREATE DATABASE {DATABASE}")

    def _wait_until_ready(self) -> None:
        deadline = time.monotonic() + servers.START_TIMEOUT_S
        ready = [str(BIN / "pg_isready"), "-q", "-h", str(self.directory), "-d", "postgres"]
        while time.monotonic() < deadline:
            if self._server.process.poll() is not None:
                raise self._server.failure("exited before it was ready")
            if subprocess.run(ready, check=False).returncode == 0:
                return
            time.sleep(POLL_S)
        raise self._server.failure(f"was not ready in {servers.START_TIMEOUT_S:.0f} s")


def _owner() -> dict:
    """Popen's arguments that run a program as SYSTEM_USER when this
    process is root; else none."""
    if os.geteuid() != 0:
        return {}
    return {"user": SYSTEM_USER, "group": pwd.getpwnam(SYSTEM_USER).pw_gid, "extra_groups": []}


def _run(argv: list, **popen: Any) -> str:
    done = subprocess.run(
        [str(arg) for arg in argv],
        capture_output=True,
        text=True,
        timeout=COMMAND_TIMEOUT_S,
        check=False,
        **popen,
    )
    if done.returncode != 0:
        program = Path(str(argv[0])).name
        tail = done.stderr.strip()[-1000:]
        raise RuntimeError(f"{program} exited with {done.returncode}: {tail}")
    return done.stdout.strip()
