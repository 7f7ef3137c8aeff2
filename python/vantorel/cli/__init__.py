"""The ``vantorel`` command line (also ``python -m vantorel``).

Exit status: 0 on success, 1 for an error (one line on stderr) or when
``verify`` finds problems, 2 for a usage error.
"""

from __future__ import annotations

import os
import sys

import vantorel

from ._parser import build_parser
from ._store_access import CommandError

__all__ = ["main"]


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except BrokenPipeError:
        # The reader went away (`vantorel ls DB | head`): not an error worth a
        # traceback; stdout is pointed elsewhere so the final flush is quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (CommandError, vantorel.VantorelError, OSError) as error:
        print(f"vantorel: {_one_line(error)}", file=sys.stderr)
        return 1


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__
