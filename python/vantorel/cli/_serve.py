"""``vantorel serve PATH [options]``: the store server in this process."""

from __future__ import annotations

import argparse
import sys

import vantorel
from vantorel import _vantorel

from ._argtypes import store_location

# EX_TEMPFAIL, as vantorel-server: another process has the store open for
# writing (a shared open waits for that server instead of failing).
EXIT_STORE_IN_USE = 75

_DESCRIPTION = (
    "serve the store to other processes over the Redis protocol (RESP2/RESP3) "
    "until SIGINT, SIGTERM or SHUTDOWN"
)


def add_serve(subparsers) -> None:
    parser = subparsers.add_parser(
        "serve",
        help=_DESCRIPTION,
        description=_DESCRIPTION,
        epilog="usage: vantorel serve " + _vantorel._server_usage(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "path",
        metavar="PATH",
        type=store_location,
        help="store directory (created if missing), or a PostgreSQL URL "
        "(the password from PGPASSWORD or PGPASSFILE)",
    )
    # The server parses its own options, so that `vantorel serve` and
    # `vantorel-server` take exactly the same ones.
    parser.add_argument("options", nargs=argparse.REMAINDER, help="server options (below)")
    parser.set_defaults(run=serve, command_parser=parser)


def serve(args: argparse.Namespace) -> int:
    try:
        _vantorel._serve([args.path, *args.options])
    except vantorel.StoreInUseError as error:
        print(f"vantorel: StoreInUseError: {error}", file=sys.stderr)
        return EXIT_STORE_IN_USE
    return 0
