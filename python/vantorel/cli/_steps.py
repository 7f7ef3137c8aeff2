"""The long store calls of a command: each shows its progress on a terminal,
and Ctrl-C during one is reported with what the command had done."""

from __future__ import annotations

import contextlib
from collections.abc import Callable, Iterator
from typing import Any

from .._progress import step_bar
from ._store_access import Interrupted


class Steps:
    """What a command has done so far, one line per step, for its output
    and for the line that Ctrl-C prints."""

    def __init__(self, command: str) -> None:
        self.command = command
        self.lines: list[str] = []

    def done(self, line: str) -> None:
        self.lines.append(line)

    def run(self, what: str, call: Callable[..., Any]) -> Any:
        """``call(progress=...)``, a long store call, with a progress bar
        named `what`; Ctrl-C raises Interrupted, saying what was done."""
        with self.reporting_ctrl_c(), contextlib.closing(step_bar(what)) as bar:
            return call(progress=bar.show)

    @contextlib.contextmanager
    def reporting_ctrl_c(self) -> Iterator[None]:
        """Turns Ctrl-C inside into Interrupted: "<command> interrupted:"
        and the lines done, then what the interrupted call had done."""
        try:
            yield
        except Interrupted:
            raise
        except KeyboardInterrupt as interrupt:
            parts = list(self.lines)
            # The store says "<method> interrupted: <what it did>".
            partial = str(interrupt).partition(" interrupted: ")[2]
            if partial:
                parts.append(f"then {partial}" if parts else partial)
            text = f"{self.command} interrupted"
            raise Interrupted(f"{text}: {'; '.join(parts)}" if parts else text) from None
