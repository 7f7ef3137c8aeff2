#!/usr/bin/env python3
"""A throwaway PostgreSQL 15 cluster for tests: initdb into a fresh
directory, a server listening only on a Unix socket in that directory (no
TCP), stopped and removed at the end.

PostgreSQL refuses to run as root; run as root, the cluster's files belong
to the `postgres` system user and its programs run as that user.

    pg_test_cluster.py start DIR   # prints the URL of database "vantorel"
    pg_test_cluster.py stop DIR    # stops the server and removes DIR
    pg_test_cluster.py fresh ROOT  # the cluster in ROOT itself, after
                                   # stopping and removing one left there

or from Python: `with Cluster.started() as cluster: cluster.url(...)`.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

BIN = Path(os.environ.get("VANTOREL_PG_BIN", "/usr/lib/postgresql/15/bin"))
DATABASE = "vantorel"
USER = "vantorel"
# Seconds allowed to initdb and to the server's start and stop.
STEP_TIMEOUT = 120


def _as_server_user() -> list[str]:
    """The prefix that runs a PostgreSQL program as the cluster's owner."""
    return ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []


def _run(args: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(_as_server_user() + args, check=True,
                          timeout=STEP_TIMEOUT, capture_output=True,
                          text=True, **kwargs)


def _fresh_root(parent: str | None) -> Path:
    """A new directory for a cluster, which the server user owns."""
    # The server user must reach the directory: not under a 0700 one.
    return _owned_by_server_user(
        Path(tempfile.mkdtemp(prefix="vt-pg-", dir=parent or "/tmp")))


def _owned_by_server_user(root: Path) -> Path:
    if os.geteuid() == 0:
        pw = pwd.getpwnam("postgres")
        os.chown(root, pw.pw_uid, pw.pw_gid)
    os.chmod(root, 0o755)
    return root


class Cluster:
    """One cluster in `root`: data in root/data, the socket in root. With a
    `password`, clients must give it (scram-sha-256); without, any local
    client is trusted."""

    def __init__(self, root: Path, password: str | None = None) -> None:
        self.root = Path(root)
        self.data = self.root / "data"
        self.password = password

    @classmethod
    def create(cls, parent: str | None = None,
               settings: dict[str, str] | None = None,
               password: str | None = None) -> "Cluster":
        """A new cluster in a fresh directory under `parent` (default: the
        system's temporary directory), initialised and started."""
        cluster = cls(_fresh_root(parent), password)
        cluster.init()
        cluster.start(settings or {})
        return cluster

    @classmethod
    def fresh(cls, root: str) -> "Cluster":
        """A new cluster in `root` itself, so that its URL is known before
        it runs; whatever an earlier run killed midway left there (a server
        still running, a half-made directory) is stopped and removed
        first."""
        cluster = cls(Path(root))
        cluster.destroy()
        cluster.root.mkdir(parents=True)
        _owned_by_server_user(cluster.root)
        cluster.init()
        cluster.start({})
        return cluster

    @classmethod
    @contextlib.contextmanager
    def started(cls, parent: str | None = None,
                settings: dict[str, str] | None = None,
                password: str | None = None) -> Iterator["Cluster"]:
        cluster = cls.create(parent, settings, password)
        try:
            yield cluster
        finally:
            cluster.destroy()

    @classmethod
    def standby_of(cls, primary: "Cluster",
                   parent: str | None = None) -> "Cluster":
        """A streaming standby of `primary` (pg_basebackup -R) in a fresh
        directory with its own socket, started; promote() makes it a
        primary. Destroy it as any cluster."""
        standby = cls(_fresh_root(parent), primary.password)
        _run([str(BIN / "pg_basebackup"), "-h", str(primary.root), "-U",
              USER, "-D", str(standby.data), "-R", "-X", "stream",
              "--checkpoint=fast", "--no-sync"], env=primary._client_env())
        standby.start({})
        return standby

    def init(self) -> None:
        auth = ["--auth=trust"]
        if self.password is not None:
            secret = self.root / "password"
            secret.write_text(self.password)
            if os.geteuid() == 0:
                pw = pwd.getpwnam("postgres")
                os.chown(secret, pw.pw_uid, pw.pw_gid)
            os.chmod(secret, 0o600)
            auth = ["--auth=scram-sha-256", f"--pwfile={secret}"]
        _run([str(BIN / "initdb"), "-D", str(self.data), "-U", USER, *auth,
              "--encoding=UTF8", "--locale=C.UTF-8", "--no-sync"])

    def _client_env(self) -> dict[str, str]:
        """The environment of this script's own clients (psql, createdb,
        pg_basebackup): the password, if any, never on a command line."""
        env = dict(os.environ)
        if self.password is not None:
            env["PGPASSWORD"] = self.password
        return env

    def promote(self) -> None:
        """Ends a standby's recovery: it takes writes from now on."""
        _run([str(BIN / "pg_ctl"), "-D", str(self.data), "-w", "-t",
              str(STEP_TIMEOUT), "promote"])

    def start(self, settings: dict[str, str]) -> None:
        options = {"listen_addresses": "''",
                   "unix_socket_directories": f"'{self.root}'",
                   "max_connections": "200", **settings}
        flags = " ".join(f"-c {k}={v}" for k, v in options.items())
        _run([str(BIN / "pg_ctl"), "-D", str(self.data), "-w", "-t",
              str(STEP_TIMEOUT), "-l", str(self.root / "server.log"),
              "-o", flags, "start"])
        self._ensure_database()

    def _ensure_database(self) -> None:
        listed = subprocess.run(
            [str(BIN / "psql"), "-h", str(self.root), "-U", USER, "-d",
             "postgres", "-Atc",
             f"SELECT 1 FROM pg_database WHERE datname = '{DATABASE}'"],
            check=True, timeout=STEP_TIMEOUT, capture_output=True, text=True,
            env=self._client_env())
        if listed.stdout.strip() != "1":
            subprocess.run([str(BIN / "createdb"), "-h", str(self.root),
                            "-U", USER, DATABASE], check=True,
                           timeout=STEP_TIMEOUT, capture_output=True,
                           env=self._client_env())

    def stop(self, mode: str = "fast") -> None:
        """Stops the server; `mode` "immediate" is a crash (no checkpoint)."""
        _run([str(BIN / "pg_ctl"), "-D", str(self.data), "-w", "-t",
              str(STEP_TIMEOUT), "-m", mode, "stop"])

    def running(self) -> bool:
        return subprocess.run(_as_server_user() + [
            str(BIN / "pg_ctl"), "-D", str(self.data), "status"],
            capture_output=True, timeout=STEP_TIMEOUT).returncode == 0

    def destroy(self) -> None:
        with contextlib.suppress(subprocess.SubprocessError):
            if self.data.exists() and self.running():
                self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)

    def url(self, store: str | None = None) -> str:
        """The URL of the cluster's database, naming `store` if given."""
        return failover_url([self], store)


def failover_url(clusters: list[Cluster], store: str | None = None) -> str:
    """One URL of every cluster in `clusters`, tried in turn for the one
    that takes writes (target_session_attrs=read-write), naming `store`."""
    hosts = ",".join(str(cluster.root) for cluster in clusters)
    url = f"postgresql:///{DATABASE}?host={hosts}&user={USER}"
    if len(clusters) > 1:
        url += "&target_session_attrs=read-write"
    return url + (f"&store={store}" if store else "")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["start", "fresh", "stop"])
    parser.add_argument("dir", help="start: where to make the cluster's "
                        "directory; fresh: the cluster's directory itself; "
                        "stop: the directory start printed or fresh took")
    args = parser.parse_args(argv)
    if args.action in ("start", "fresh"):
        make = Cluster.create if args.action == "start" else Cluster.fresh
        cluster = make(args.dir)
        print(cluster.root)
        print(cluster.url())
        return 0
    Cluster(Path(args.dir)).destroy()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
