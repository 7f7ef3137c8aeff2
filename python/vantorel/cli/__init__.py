"""The ``vantorel`` command line (also ``python -m vantorel``).

Exit status: 0 on success, 1 for an error (one line on stderr) or when
``verify`` finds problems, 2 for a usage error, 130 when interrupted
(Ctrl-C).
"""

from __future__ import annotations

import io
import os
import sys

import vantorel

from ._parser import build_parser
from ._store_access import CommandError

__all__ = ["main"]


def main(argv: list[str] | None = None) -> int:
    _show_file_names_as_bytes()
    args, unknown = build_parser().parse_known_args(argv)
    if unknown:
        args.command_parser.error(f"unrecognized arguments: {' '.join(unknown)}")
    try:
        return args.run(args)
    except KeyboardInterrupt as interrupt:  # Ctrl-C, or an Interrupted report
        print(f"vantorel: {str(interrupt) or f'{args.command} interrupted'}", file=sys.stderr)
        return 130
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


def _show_file_names_as_bytes() -> None:
    """A path or key that is not valid UTF-8 reaches the command as a str with
    surrogate escapes; printed, it shows as the bytes it stands for, as
    other tools show such file names, instead of failing to encode."""
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors="surrogateescape")
