"""What commands print on stdout: text for people, or JSON with --json."""

from __future__ import annotations

import json
import sys


def print_json(data) -> None:
    json.dump(data, sys.stdout, indent=2, sort_keys=True)
    sys.stdout.write("\n")


def print_figures(args, figures: dict, text: str) -> None:
    """Prints `figures` as one JSON object with --json, else `text`."""
    if args.json:
        print_json(figures)
    else:
        print(text)
