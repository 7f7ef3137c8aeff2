"""The Python worker and the C++ floor answer the same command line with the
same figures, and the floor writes the very records the engine writes."""

import json
import subprocess
import sys
from pathlib import Path

import datasets
import pytest

BENCH = Path(__file__).resolve().parent.parent

WORKLOADS = {
    "sequence": ("distinct", []),
    "batched": ("distinct", ["--batch", "100"]),
    "threads": ("threads", ["--preload", str(datasets.QUICK.thread_preload)]),
    "iterate": ("distinct", []),
    "scaling": ("scaling", ["--size", "1000", "--probe", "100"]),
}
# Python contestants only: the floor has no event loop and no expiry per key.
PYTHON_ONLY = {
    "asyncio": ("threads", ["--preload", str(datasets.QUICK.thread_preload)]),
    "expiring": ("distinct", []),
}


def _run(command, data, store, kind):
    data_set, extra = {**WORKLOADS, **PYTHON_ONLY}[kind]
    args = ["--workload", kind, "--data", str(data / data_set), "--store", str(store), *extra]
    done = subprocess.run(command + args, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)["figures"]


@pytest.mark.parametrize("kind", sorted(WORKLOADS))
def test_floor_and_worker_report_the_same_figures(tmp_path, quick_data, floor_binary, kind):
    pytest.importorskip("vantorel")
    worker = [sys.executable, str(BENCH / "worker.py"), "--contestant", "vantorel"]
    python_figures = _run(worker, quick_data, tmp_path / "py", kind)
    floor_figures = _run([str(floor_binary)], quick_data, tmp_path / "floor", kind)
    assert list(floor_figures) == list(python_figures)
    assert all(value > 0 for name, value in floor_figures.items() if name.endswith(("_s", "_us")))


def test_the_engine_reads_what_the_floor_wrote(tmp_path, quick_data, floor_binary):
    vantorel = pytest.importorskip("vantorel")
    _run([str(floor_binary)], quick_data, tmp_path / "floor", "sequence")
    keys = datasets.read_records(quick_data / "distinct" / "keys.rec")
    values = datasets.read_records(quick_data / "distinct" / "values.rec")
    deleted = {keys[i] for i in datasets.read_indices(quick_data / "distinct" / "delete_order.u32")}
    with vantorel.open(str(tmp_path / "floor")) as store:
        assert store.count_keys() == len(keys) - len(deleted)
        assert store.count_unique_values() == len(keys) - len(deleted)
        for key, value in zip(keys, values):
            assert store.get(key, None) == (None if key in deleted else value)
        assert store.get_health()["orphaned_objects"] == 0


def test_worker_reports_a_store_that_is_not_installed(tmp_path, quick_data, monkeypatch):
    import worker

    monkeypatch.setitem(sys.modules, "plyvel", None)  # import fails
    sys.modules.pop("contestants.leveldb_kv", None)
    status = worker.main(
        [
            "--contestant",
            "leveldb",
            "--workload",
            "sequence",
            "--data",
            str(quick_data / "distinct"),
            "--store",
            str(tmp_path / "db"),
        ]
    )
    assert status == 3


@pytest.mark.parametrize("contestant", ["vantorel", "diskcache"])
def test_asyncio_worker_reports_the_mix_three_ways(tmp_path, quick_data, contestant):
    pytest.importorskip(contestant)
    worker = [sys.executable, str(BENCH / "worker.py"), "--contestant", contestant]
    figures = _run(worker, quick_data, tmp_path / "db", "asyncio")
    assert set(figures) == {
        "mixed_ops_s_1t",
        "mixed_ops_s_2t",
        "mixed_ops_s_async",
        "loop_blocked_ms_max",
    }
    assert all(value > 0 for name, value in figures.items() if name.endswith("_s"))


@pytest.mark.parametrize("contestant", ["vantorel", "diskcache"])
def test_expiring_worker_reads_every_value_with_and_without_expiries(
    tmp_path, quick_data, contestant
):
    pytest.importorskip(contestant)
    worker = [sys.executable, str(BENCH / "worker.py"), "--contestant", contestant]
    figures = _run(worker, quick_data, tmp_path / "db", "expiring")
    assert all(rate > 0 for rate in figures.values()) and len(figures) == 4
