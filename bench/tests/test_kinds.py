"""W14: each kind of store run small end to end (in a subprocess killed on
a timeout), and its table, set against the embedded store."""

import sys
from pathlib import Path

import kinds_report
import kinds_workload
import pg_cluster
import pytest
import report

BENCH = Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("kind", sorted(kinds_workload.KINDS))
def test_w14_reports_every_phase_from_every_process_count(tmp_path, quick_data, run_json, kind):
    pytest.importorskip("vantorel")
    if kind == "postgresql" and pg_cluster.missing():
        pytest.skip(pg_cluster.missing())
    worker = [str(BENCH / "worker.py"), "--contestant", "vantorel", "--workload", "kinds"]
    data = ["--data", str(quick_data / "distinct"), "--extra-data", str(quick_data / "half_dup")]
    store = ["--store", str(tmp_path / "s"), "--kind", kind]
    result = run_json([sys.executable, *worker, *data, *store])
    if "unavailable" in result:  # until the PostgreSQL backend is built
        assert kind == "postgresql"
        assert result["unavailable"].startswith("postgresql backend not built: ")
        assert result["figures"] == {}
        return
    counts = kinds_workload.KINDS[kind].counts
    wanted = {f"{phase}_{n}p" for phase in kinds_workload.PHASES for n in counts}
    assert set(result["figures"]) == wanted
    assert all(rate > 0 for rate in result["figures"].values())


def test_shares_cut_every_phase_with_nothing_lost_or_repeated(quick_data):
    whole = kinds_workload.shares(quick_data / "distinct", quick_data / "half_dup", 1)[0]
    parts = kinds_workload.shares(quick_data / "distinct", quick_data / "half_dup", 16)
    assert len(parts) == 16
    for field in ("puts", "gets", "batches", "w3_puts"):
        assert [item for part in parts for item in getattr(part, field)] == getattr(whole, field)
    assert [sum(c) for c in zip(*(p.counts() for p in parts))] == list(whole.counts())


def test_shares_get_only_keys_they_put(quick_data, monkeypatch):
    monkeypatch.setattr(kinds_workload, "W1_PUTS", 500)
    monkeypatch.setattr(kinds_workload, "W3_PUTS", 700)
    (whole,) = kinds_workload.shares(quick_data / "distinct", quick_data / "half_dup", 1)
    put = {key for key, _ in whole.puts}
    assert len(put) == 500 and len(whole.w3_puts) == 700
    assert whole.gets and set(whole.gets) <= put
    assert [key for batch in whole.batches for key in batch] == whole.gets


RUNS = [
    {
        "workload": "w14_embedded",
        "contestant": "vantorel",
        "rep": rep,
        "figures": {"put_ops_s_1p": put, "get_ops_s_1p": 100_000.0, "w3_put_ops_s_1p": 20_000.0},
    }
    for rep, put in enumerate([10_000.0, 30_000.0, 20_000.0])
] + [
    {
        "workload": "w14_server",
        "contestant": "vantorel",
        "rep": 0,
        "figures": {
            "put_ops_s_16p": 5_000.0,
            "get_ops_s_16p": 8_000.0,
            "w3_put_ops_s_16p": 4_000.0,
        },
    },
    {"workload": "w14_postgresql", "contestant": "vantorel", "rep": 0, "figures": {}},
]
NOT_BUILT = "postgresql backend not built: IOError: no such store"


def _rows(text: str) -> dict[str, list[str]]:
    """The table's cells by row label."""
    return {
        cells[0]: cells[1:]
        for line in text.splitlines()
        if line.startswith("| ") and (cells := [c.strip() for c in line.strip("|").split("|")])
    }


def test_w14_table_sets_each_figure_against_the_embedded_store_from_one_process():
    rows = _rows(kinds_report.render(report.medians(RUNS), [NOT_BUILT]))
    assert rows["store"] == list(kinds_report.COLUMNS.values())
    assert rows["embedded 1P"] == ["20,000", "100,000", "–", "20,000"]
    assert rows["server 16P"] == ["5,000 (0.25×)", "8,000 (0.08×)", "–", "4,000 (0.20×)"]
    assert "server 1P" not in rows and "postgresql 16P" not in rows


def test_w14_targets_and_why_a_kind_was_not_measured():
    text = kinds_report.render(report.medians(RUNS), [NOT_BUILT])
    assert NOT_BUILT in text.splitlines()
    rows = _rows(text)
    assert rows["W14 server, 16 processes, W3 puts/s"][1:] == ["4000.00", "met"]
    assert rows["W14 server, 16 processes, W1 gets/s"][1:] == ["8000.00", "MISSED"]
    assert rows["W14 postgresql, 16 processes, W3 puts/s"][1:] == ["–", "n/a"]
    assert "W14 embedded, 16 processes, W3 puts/s" not in rows


def test_no_w14_table_when_w14_did_not_run():
    assert kinds_report.render(report.medians(RUNS[-1:]), []) == ""
