"""The argument parser: one subcommand per operation, each with --help."""

from __future__ import annotations

import argparse

import vantorel

from . import _ingest, _reading, _writing


def _non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def _ratio(text: str) -> float:
    value = float(text)
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"must be in (0, 1]: {text}")
    return value


def _command(subparsers, name: str, run, help_text: str, json_flag: bool = False):
    parser = subparsers.add_parser(name, help=help_text, description=help_text)
    parser.add_argument("path", metavar="PATH", help="store directory")
    parser.set_defaults(run=run)
    if json_flag:
        parser.add_argument("--json", action="store_true", help="print JSON for scripts")
    return parser


def _add_reading(subparsers) -> None:
    _command(subparsers, "stats", _reading.stats, "show counts and sizes", json_flag=True)
    ls = _command(subparsers, "ls", _reading.ls, "list keys in byte order", json_flag=True)
    ls.add_argument("--prefix", default="", help="only keys starting with this")
    ls.add_argument("--limit", type=_non_negative, default=0, help="at most N keys (0: all)")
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
        subparsers, "checkpoint", _reading.checkpoint, "copy the store while it is in use"
    )
    checkpoint.add_argument("dest", metavar="DEST", help="new directory (must not exist)")


def _add_writing(subparsers) -> None:
    put = _command(subparsers, "put", _writing.put, "store a value (creates the store)")
    put.add_argument("key", metavar="KEY")
    put.add_argument("file", metavar="FILE", nargs="?", default="-", help="value file (-: stdin)")
    rm = _command(subparsers, "rm", _writing.rm, "remove a key")
    rm.add_argument("key", metavar="KEY")
    ingest = _command(
        subparsers, "ingest", _ingest.ingest, "store every file under DIRs, keyed by path"
    )
    ingest.add_argument("dirs", metavar="DIR", nargs="+")
    sweep = _command(subparsers, "sweep", _writing.sweep, "remove orphaned and expired objects")
    sweep.add_argument(
        "--keys", action="store_true", help="then remove the keys whose object is gone"
    )
    _compact_flag(sweep)
    prune = _command(subparsers, "prune", _writing.prune, "remove old or idle objects")
    prune.add_argument("--max-age", type=_non_negative, default=0, metavar="SECONDS")
    prune.add_argument("--max-idle", type=_non_negative, default=0, metavar="SECONDS")
    evict = _command(
        subparsers,
        "evict",
        _writing.evict,
        "remove least recently used objects (after recounting the byte total)",
    )
    target = evict.add_mutually_exclusive_group(required=True)
    target.add_argument("--target", type=_non_negative, metavar="BYTES", help="evict down to BYTES")
    target.add_argument(
        "--limit",
        type=_non_negative,
        metavar="BYTES",
        help="when above BYTES, evict down to BYTES x --ratio",
    )
    evict.add_argument(
        "--ratio",
        type=_ratio,
        default=vantorel.Options().eviction_target_ratio,
        help="fraction of --limit to evict down to (default: %(default)s)",
    )
    _compact_flag(evict)
    _command(
        subparsers, "compact", _writing.compact, "give the space of removed records back to the disk"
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
    return parser
