"""vantorel with default options."""

from pathlib import Path

import vantorel

SETTINGS = "default options (access tracking on, GC on)"


class VantorelStore:
    def __init__(self, path: Path):
        self._store = vantorel.open(str(path))
        self.put = self._store.put
        self.get = self._store.get
        self.delete = self._store.delete

    def for_thread(self):
        return self  # the binding releases the interpreter lock per call

    def close(self) -> None:
        self._store.close()


def open_store(path: Path) -> VantorelStore:
    return VantorelStore(path)
