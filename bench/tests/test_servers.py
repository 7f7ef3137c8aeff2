"""W12 and W13: redis-benchmark's output read back, the servers started
and stopped, and both workloads run small end to end.

Every run goes through a subprocess in its own process group, killed as a
whole on a timeout, so that a hung server cannot hang the tests."""

import os
import shutil
import sys
from pathlib import Path

import datasets
import pytest
import server_bench
import servers

BENCH = Path(__file__).resolve().parent.parent

SAMPLE = """\
"test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms","p95_latency_ms","p99_latency_ms","max_latency_ms"
"SET","37037.04","0.873","0.232","0.663","1.943","3.159","3.479"
"GET","48780.49","0.561","0.160","0.495","0.783","1.887","2.367"
"MSET (10 keys)","36363.64","0.804","0.208","0.759","1.183","1.847","2.647"
"""
HEADER = SAMPLE.splitlines()[0]


def test_csv_gives_each_tests_rate():
    assert server_bench.parse_csv(SAMPLE) == {
        "SET": 37037.04,
        "GET": 48780.49,
        "MSET (10 keys)": 36363.64,
    }


@pytest.mark.parametrize(
    "text, complaint",
    [
        ("", "not redis-benchmark --csv output"),
        ("SET: 37037.04 requests per second\n", "not redis-benchmark --csv output"),
        ("\n".join(SAMPLE.splitlines()[:3]), "reported no MSET"),
        (SAMPLE + '"LPUSH","1.0"\n', "unexpected redis-benchmark line"),
        (HEADER + '\n"SET"\n', "unexpected redis-benchmark line"),
    ],
    ids=["empty", "quiet-output", "test-missing", "test-not-asked", "rate-missing"],
)
def test_csv_that_is_not_a_full_result_is_an_error(text, complaint):
    with pytest.raises(ValueError, match=complaint):
        server_bench.parse_csv(text)


def _needs_redis():
    missing = server_bench.missing_tools()
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)}")


@pytest.mark.parametrize("contestant", server_bench.CONTESTANTS)
def test_w12_reports_every_test_at_every_depth(tmp_path, run_json, contestant):
    _needs_redis()
    if contestant == "vantorel":
        pytest.importorskip("vantorel")
    bench = [str(BENCH / "server_bench.py"), "--contestant", contestant]
    argv = [sys.executable, *bench, "--store", str(tmp_path / "s"), "--requests", "2000"]
    figures = run_json(argv)["figures"]
    tests, depths = server_bench.TESTS, server_bench.PIPELINES
    assert set(figures) == {server_bench.figure_name(t, p) for t in tests for p in depths}
    assert all(rate > 0 for rate in figures.values())


@pytest.mark.parametrize("contestant", ["vantorel", "diskcache"])
def test_w13_reports_every_process_count(tmp_path, quick_data, run_json, contestant):
    pytest.importorskip(contestant)
    worker = [str(BENCH / "worker.py"), "--contestant", contestant, "--workload", "processes"]
    data = ["--data", str(quick_data / "threads"), "--store", str(tmp_path / "s")]
    preload = ["--preload", str(datasets.QUICK.thread_preload)]
    figures = run_json([sys.executable, *worker, *data, *preload])["figures"]
    assert set(figures) == {f"mixed_ops_s_{n}" for n in ("embedded", "1p", "2p", "4p")}
    assert all(rate > 0 for rate in figures.values())


def test_a_server_that_cannot_start_is_reported_with_its_stderr(tmp_path):
    pytest.importorskip("vantorel")
    not_a_directory = tmp_path / "file"
    not_a_directory.write_text("")
    failure = r"vantorel exited before it was ready \(exit status [1-9]"
    with pytest.raises(servers.ServerError, match=failure):
        servers.vantorel_serve(not_a_directory)


def test_a_stopped_server_leaves_no_process(tmp_path):
    if shutil.which("redis-server") is None:
        pytest.skip("not installed: redis-server")
    server = servers.redis_server(tmp_path, servers.free_port())
    with server:
        assert server.process.poll() is None
    assert server.process.poll() is not None
    with pytest.raises(ProcessLookupError):
        os.killpg(server.pid, 0)
