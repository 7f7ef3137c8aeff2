"""Argument types: each turns one command-line word into a value, or raises
``argparse.ArgumentTypeError`` with a message that says what is accepted."""

from __future__ import annotations

import argparse
import re
from decimal import Decimal

from vantorel import _location

# Decimal units as in kB and MB, binary ones as in KiB; matched regardless of
# case, so that 10mb and 10MB are the same size.
_UNITS = {
    "": 1,
    "b": 1,
    "kb": 1000,
    "mb": 1000**2,
    "gb": 1000**3,
    "tb": 1000**4,
    "kib": 1024,
    "mib": 1024**2,
    "gib": 1024**3,
    "tib": 1024**4,
}
# The largest values the store takes: counts and sizes are unsigned 64-bit;
# an age in seconds is compared in microseconds, as is a time to live,
# which is signed.
MAX_COUNT = 2**64 - 1
MAX_AGE_SECONDS = MAX_COUNT // 1_000_000
MAX_TTL_SECONDS = (2**63 - 1) // 1_000_000

_SIZE = re.compile(r"\s*([0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*([a-z]*)\s*", re.IGNORECASE)


def _at_most(value, limit: int, text: str, unit: str = ""):
    if value > limit:
        raise argparse.ArgumentTypeError(f"must be at most {limit:,}{unit}: {text}")
    return value


def _whole_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def non_negative(text: str) -> int:
    """A whole number, 0 or more, that the store can count to."""
    return _at_most(_whole_number(text), MAX_COUNT, text)


def age_seconds(text: str) -> int:
    """A whole number of seconds, 0 or more, as old as an object can be."""
    return _at_most(_whole_number(text), MAX_AGE_SECONDS, text, " seconds")


def ratio(text: str) -> float:
    """A fraction in (0, 1]."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"must be in (0, 1]: {text}")
    return value


def seconds(text: str) -> float:
    """A number of seconds above 0, as in 60 or 0.5."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text}")
    return _at_most(value, MAX_TTL_SECONDS, text, " seconds")


def size(text: str) -> int:
    """A number of bytes: a whole number, or a number with a unit, as in
    10MB, 1.5GiB or 512kB."""
    if text.strip().startswith("-"):
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    match = _SIZE.fullmatch(text)
    multiplier = _UNITS.get(match.group(2).lower()) if match else None
    if multiplier is None:
        raise argparse.ArgumentTypeError(
            f"not a size: {text!r} (a number of bytes, or a number with one of the "
            "units kB, MB, GB, TB, KiB, MiB, GiB, TiB)"
        )
    value = Decimal(match.group(1)) * multiplier
    if value != value.to_integral_value():
        raise argparse.ArgumentTypeError(f"not a whole number of bytes: {text!r}")
    return _at_most(int(value), MAX_COUNT, text, " bytes")


def store_location(text: str) -> str:
    """A store directory, or a PostgreSQL URL without a password: the
    process list shows a command's arguments to every user, so libpq takes
    the password from the environment instead."""
    if _location.has_password(text):
        raise argparse.ArgumentTypeError(
            f"the URL carries a password, which the process list shows: give "
            f"{_location.shown(text)} without it, and the password in "
            f"{_location.PASSWORD_SOURCES}"
        )
    return text
