import os
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(BENCH))

import datasets


@pytest.fixture(scope="session")
def quick_data(tmp_path_factory):
    """The quick data sets, generated once per session."""
    root = tmp_path_factory.mktemp("data")
    for name in datasets.DATA_SETS:
        datasets.ensure(name, datasets.QUICK, root)
    return root


@pytest.fixture(scope="session")
def floor_binary():
    """The built C++ floor: $VANTOREL_FLOOR, else the runner's default build."""
    path = Path(
        os.environ.get(
            "VANTOREL_FLOOR", BENCH.parent / "build" / "bench" / "bench" / "vantorel_floor"
        )
    )
    if not path.exists():
        pytest.skip(f"C++ floor not built at {path}")
    return path
