"""The package's stubs under mypy --strict: they are sound themselves, and a
typed user file (data/typed_usage.py) type-checks with each call's precise
type (it asserts them with typing.assert_type)."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="mypy is not installed")

TESTS = Path(__file__).parent
PACKAGE = TESTS.parent / "vantorel"

# What mypy checks, from which directory: the user file against the
# installed package, the stubs as they are in the source tree.
CHECKS = {
    "typed-usage": (TESTS / "data", ["typed_usage.py"]),
    "stubs": (
        PACKAGE.parent,
        ["vantorel/_vantorel.pyi", "vantorel/aio.pyi", "vantorel/_mapping.py"],
    ),
}


@pytest.mark.parametrize(("cwd", "files"), CHECKS.values(), ids=CHECKS.keys())
def test_mypy_strict_passes(tmp_path: Path, cwd: Path, files: list[str]) -> None:
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path / "cache"), *files],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=cwd,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
