"""``vantorel copy SRC DEST``: a store copied record for record, between
directories and PostgreSQL URLs in either direction."""

from __future__ import annotations

import vantorel

from ._argtypes import store_location
from ._output import print_figures
from ._store_access import CommandError

_DESCRIPTION = (
    "copy every record of the store SRC into DEST, which must hold none "
    "(each a directory or a postgresql:// URL, its password from PGPASSWORD or "
    "PGPASSFILE; DEST is created if missing)"
)


def add_copy(subparsers, json_option) -> None:
    parser = subparsers.add_parser(
        "copy", help=_DESCRIPTION, description=_DESCRIPTION, parents=[json_option]
    )
    parser.add_argument("source", metavar="SRC", type=store_location, help="store to copy")
    parser.add_argument(
        "destination", metavar="DEST", type=store_location, help="where to copy it"
    )
    parser.set_defaults(run=copy, command="copy", command_parser=parser)


def copy(args) -> int:
    try:
        figures = vantorel.copy(args.source, args.destination)
    except vantorel.StoreInUseError as error:
        # Only the destination is opened for writing.
        raise CommandError(
            "store in use: the destination is open for writing in another process"
        ) from error
    print_figures(
        args,
        figures,
        f"copied {figures['records_copied']:,} records "
        f"({figures['keys_copied']:,} keys)",
    )
    return 0
