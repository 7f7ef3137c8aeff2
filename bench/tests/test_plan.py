"""The runner's plan: which stores each workload runs."""

from pathlib import Path

import datasets
import pytest
import run


@pytest.fixture(scope="module")
def planned():
    return {w.name: w for w in run.plan(datasets.QUICK, None, 100)}


@pytest.mark.parametrize(
    "name, stores",
    [
        ("w12", {"vantorel", "redis-server"}),
        ("w13", {"vantorel", "diskcache"}),
        ("w14_embedded", {"vantorel"}),
        ("w14_postgresql", {"vantorel"}),
        ("w4", set(run.ALL_CONTESTANTS) - {"layout", "redis-server"}),
    ],
)
def test_each_workload_runs_its_stores(planned, name, stores):
    assert set(run.ALL_CONTESTANTS) - planned[name].left_out == stores


def test_w12_runs_the_server_benchmark_with_the_requests_asked(planned):
    argv = run.command("redis-server", planned["w12"], None, "/s", None)
    assert argv[1].endswith("server_bench.py")
    assert argv[-4:] == ["--store", "/s", "--requests", "100"]


def test_only_the_workloads_asked_are_planned():
    assert [w.name for w in run.plan(datasets.QUICK, {"w12", "w13"}, 100)] == ["w12", "w13"]


def test_w14_gets_w3s_data_set_beside_w1s_and_its_kind(planned):
    argv = run.command("vantorel", planned["w14_server"], Path("/d/distinct"), Path("/s"), None)
    assert argv[argv.index("--data") + 1] == "/d/distinct"
    assert argv[argv.index("--extra-data") + 1] == "/d/half_dup"
    assert argv[argv.index("--kind") + 1] == "server"
