import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(BENCH))
RUN_TIMEOUT_S = 300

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


@pytest.fixture
def run_json():
    """Runs a benchmark process and gives the JSON of its last line; the
    process and everything it started (servers, clusters, workers) are
    killed as a group if it runs past RUN_TIMEOUT_S, so that nothing it
    starts can hang the tests."""

    def run(argv: list[str], **popen) -> dict:
        process = subprocess.Popen(
            argv,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
            **popen,
        )
        try:
            out, err = process.communicate(timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            pytest.fail(f"{argv[1]} ran past {RUN_TIMEOUT_S} s")
        assert process.returncode == 0, err
        return json.loads(out.strip().splitlines()[-1])

    return run
