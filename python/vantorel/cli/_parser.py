"""The argument parser: one subcommand per operation, each with --help."""

from __future__ import annotations

import argparse

import vantorel

from . import _copy, _ingest, _reading, _serve, _writing
from ._argtypes import age_seconds, non_negative, ratio, seconds, size, store_location


def _json_option() -> argparse.ArgumentParser:
    """The --json option, a parent of every command that prints figures."""
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--json", action="store_true", help="print JSON for scripts")
    return parent


def _command(subparsers, name: str, run, help_text: str, json_flag: bool = False):
    parser = subparsers.add_parser(
        name,
        help=help_text,
        description=help_text,
        parents=[_json_option()] if json_flag else [],
    )
    parser.add_argument(
        "path",
        metavar="PATH",
        type=store_location,
        help="store directory, or postgresql://USER@HOST/DB?store=NAME "
        "(the password from PGPASSWORD or PGPASSFILE)",
    )
    # The command's own parser reports the arguments it does not know.
    parser.set_defaults(run=run, command=name, command_parser=parser)
    return parser


def _add_reading(subparsers) -> None:
    _command(subparsers, "stats", _reading.stats, "show counts and sizes", json_flag=True)
    _command(subparsers, "health", _reading.health, "show the health report", json_flag=True)
    ls = _command(subparsers, "ls", _reading.ls, "list keys in byte order", json_flag=True)
    ls.add_argument("--prefix", default="", help="only keys starting with this")
    ls.add_argument("--limit", type=non_negative, default=0, help="at most N keys (0: all)")
    ls.add_argument(
        "-l",
        "--long",
        action="store_true",
        help="also show each value's size and the key's expiry (UTC, or - for none)",
    )
    get = _command(subparsers, "get", _reading.get, "write a key's value to stdout")
    get.add_argument("key", metavar="KEY")
    get.add_argument("-o", "--output", metavar="FILE", help="write to FILE instead")
    verify = _command(
        subparsers,
        "verify",
        _reading.verify,
        "check the store's records; exit status 1 when problems are found",
        json_flag=True,
    )
    verify.add_argument("--deep", action="store_true", help="also rehash every value")
    checkpoint = _command(
        subparsers,
        "checkpoint",
        _reading.checkpoint,
        "copy the store to a new directory (beside a running writer, use the "
        "writer's Store.checkpoint)",
    )
    checkpoint.add_argument("dest", metavar="DEST", help="new directory (must not exist)")


def _add_writing(subparsers) -> None:
    put = _command(subparsers, "put", _writing.put, "store a value (creates the store)")
    put.add_argument("key", metavar="KEY")
    put.add_argument("file", metavar="FILE", nargs="?", default="-", help="value file (-: stdin)")
    put.add_argument(
        "--ttl", type=seconds, metavar="SECONDS", help="the key expires SECONDS after the write"
    )
    rm = _command(subparsers, "rm", _writing.rm, "remove keys")
    rm.add_argument("keys", metavar="KEY", nargs="*")
    rm.add_argument("--prefix", help="also remove every key starting with this")
    ingest = _command(
        subparsers,
        "ingest",
        _ingest.ingest,
        "store every file under DIRs, keyed by path",
        json_flag=True,
    )
    ingest.add_argument("dirs", metavar="DIR", nargs="+")
    ingest.add_argument(
        "--follow-symlinks",
        action="store_true",
        help="follow symbolic links below each DIR (default: skip them)",
    )
    sweep = _command(
        subparsers,
        "sweep",
        _writing.sweep,
        "remove expired keys, then orphaned and expired objects",
        json_flag=True,
    )
    sweep.add_argument(
        "--keys", action="store_true", help="then remove the keys whose object is gone"
    )
    _compact_flag(sweep)
    prune = _command(
        subparsers, "prune", _writing.prune, "remove old or idle objects", json_flag=True
    )
    prune.add_argument("--max-age", type=age_seconds, default=0, metavar="SECONDS")
    prune.add_argument("--max-idle", type=age_seconds, default=0, metavar="SECONDS")
    evict = _command(
        subparsers,
        "evict",
        _writing.evict,
        "remove least recently used objects (after recounting the byte total)",
        json_flag=True,
    )
    target = evict.add_mutually_exclusive_group(required=True)
    target.add_argument(
        "--target", type=size, metavar="SIZE", help="evict down to SIZE (bytes, or as 10MB, 1GiB)"
    )
    target.add_argument(
        "--limit",
        type=size,
        metavar="SIZE",
        help="when above SIZE, evict down to SIZE x --ratio",
    )
    evict.add_argument(
        "--ratio",
        type=ratio,
        default=vantorel.Options().eviction_target_ratio,
        help="fraction of --limit to evict down to (default: %(default)s)",
    )
    _compact_flag(evict)
    _command(
        subparsers,
        "compact",
        _writing.compact,
        "give the space of removed records back to the disk",
        json_flag=True,
    )


def _compact_flag(parser) -> None:
    parser.add_argument(
        "--compact", action="store_true", help="then compact, so that the store shrinks on disk"
    )


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vantorel", description="Inspect and maintain a vantorel store."
    )
    parser.add_argument("--version", action="version", version=vantorel.__version__)
    subparsers = parser.add_subparsers(metavar="COMMAND", required=True)
    _add_reading(subparsers)
    _add_writing(subparsers)
    _copy.add_copy(subparsers, _json_option())
    if vantorel.SERVER_AVAILABLE:
        _serve.add_serve(subparsers)
    return parser
