#!/usr/bin/env python3
"""Checks that engine/src's folders include only the folders below them in
engine/src/README.md's table (a folder's own files and storage/'s backends
apart): the layering a newcomer reads from the tree must stay true."""

import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "engine" / "src"
INCLUDE = re.compile(r'#include "([a-z_0-9/]+)/[a-z_0-9]+\.h"')


def layers() -> list[str]:
    """The folders in the README's table, lowest first."""
    table = re.findall(r"^\| `([a-z_/]+)/` \|", (SRC / "README.md").read_text(),
                       re.MULTILINE)
    return table


def folder_of(path: Path, names: list[str]) -> str:
    rel = path.relative_to(SRC).parent.as_posix()
    # A backend's folder (storage/rocksdb) belongs to its layer (storage).
    return max((n for n in names if rel == n or rel.startswith(n + "/")),
               key=len)


def main() -> int:
    names = layers()
    rank = {name: i for i, name in enumerate(names)}
    faults = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        own = folder_of(path, names)
        for target in INCLUDE.findall(path.read_text()):
            if target.split("/")[0] == "rocksdb" or target == "vantorel":
                continue
            other = folder_of(SRC / target / "x.h", names)
            if rank[other] > rank[own]:
                faults.append(f"{path.relative_to(SRC)} includes {target}/ "
                              f"(layer {other} is above {own})")
            # Backends are siblings: neither includes the other.
            if (other == own == "storage" and target != "storage"
                    and path.relative_to(SRC).parent.as_posix() != target
                    and path.relative_to(SRC).parent.as_posix() != "storage"):
                faults.append(f"{path.relative_to(SRC)} includes {target}/ "
                              "(another backend)")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} layering faults in {', '.join(names)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
