import pytest
import report

RUNS = [
    {
        "workload": "w1",
        "contestant": "floor",
        "rep": r,
        "figures": {"put_ops_s": v, "get_ops_s": 100.0},
    }
    for r, v in enumerate([10.0, 30.0, 20.0])
] + [
    {
        "workload": "w1",
        "contestant": "vantorel",
        "rep": 0,
        "figures": {"put_ops_s": 18.0, "get_ops_s": 80.0, "get_many_ops_s": 60.0},
    },
    {"workload": "w1", "contestant": "sqlite3", "rep": 0, "figures": {"get_ops_s": 40.0}},
    {"workload": "w1", "contestant": "diskcache", "rep": 0, "skipped": "not installed"},
]


def test_medians_per_workload_contestant_and_figure():
    table = report.medians(RUNS)
    assert table[("w1", "floor")] == {"put_ops_s": 20.0, "get_ops_s": 100.0}
    assert ("w1", "diskcache") not in table


@pytest.mark.parametrize(
    "name, value, reference, expected",
    [
        ("put_ops_s", 30.0, 20.0, 1.5),
        ("put_us", 30.0, 15.0, 0.5),
        ("put_ops_s", None, 1.0, None),
        ("put_us", 0.0, 1.0, None),
    ],
    ids=["throughput", "cost", "missing", "zero"],
)
def test_speed_ratio_is_above_one_when_faster(name, value, reference, expected):
    assert report.speed_ratio(name, value, reference) == expected


def test_targets_report_met_missed_and_unmeasured():
    lines = report.target_lines(report.medians(RUNS), (10, 1000))
    by_name = {line.split(" | ")[0].lstrip("| "): line for line in lines[2:]}
    assert by_name["W1 put, times the C++ floor"].endswith("| 0.90 | met |")
    assert by_name["W1 get, times the C++ floor"].endswith("| 0.80 | MISSED |")
    assert by_name["W1 put, times sqlite3"].endswith("| – | n/a |")
    # A figure against another figure of another store.
    assert by_name["W1 get_many per key, times sqlite3's get"].endswith("| 1.50 | met |")


def test_tables_show_ratios_to_the_floor_and_dashes_for_gaps():
    table = report.markdown_table(
        report.medians(RUNS),
        [report._ops("w1", "put_ops_s", "put")],
        ["floor", "vantorel", "sqlite3"],
    )
    rows = table.splitlines()
    assert len({len(row) for row in rows}) == 1  # aligned
    assert "0.0 (0.90×)" in rows[3] and rows[4].split("|")[2].strip() == "–"


SERVER_RUNS = [
    {"workload": "w12", "contestant": c, "rep": 0, "figures": {"get_rps_p1": v, "set_rps_p1": v}}
    for c, v in (("vantorel", 30_000.0), ("redis-server", 40_000.0))
] + [
    {
        "workload": "w13",
        "contestant": c,
        "rep": 0,
        "figures": {"mixed_ops_s_4p": v, "mixed_ops_s_1p": v / 4, "mixed_ops_s_embedded": v},
    }
    for c, v in (("vantorel", 20_000.0), ("diskcache", 10_000.0))
]


def _rows(table_text: str) -> dict[str, list[str]]:
    """A rendered table's cells by store."""
    lines = table_text.split("\n")
    rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines]
    return {row[0]: row[1:] for row in rows[2:] if len(row) > 1}


def test_servers_and_processes_are_set_against_their_peers():
    names = ["vantorel", "diskcache", "redis-server"]
    text = report.render(report.medians(SERVER_RUNS), names, (10, 1000))
    # Each table: what follows its title, up to the next title.
    w12, w13 = (_rows(text.split(f"**{part}")[1].split("**")[1].strip()) for part in ("W12", "W13"))
    assert list(w12) == ["vantorel", "redis-server"]
    assert w12["vantorel"][:2] == ["30.0 (0.75×)", "30.0 (0.75×)"]
    assert w12["redis-server"][:2] == ["40.0", "40.0"]
    assert list(w13) == ["vantorel", "diskcache"]
    assert w13["vantorel"] == ["5.0 (2.00×)", "–", "20.0 (2.00×)", "20.0", "5.0 (0.25×)"]
    assert w13["diskcache"][:3] == ["2.5", "–", "10.0"]
    # A table with nothing measured is left out.
    assert "**W1:" not in text


def test_server_and_process_targets():
    lines = report.target_lines(report.medians(SERVER_RUNS), (10, 1000))
    by_name = {line.split(" | ")[0].lstrip("| "): line for line in lines[2:]}
    assert by_name["W12 GET -P 1, times redis-server's"].endswith("| 0.75 | met |")
    assert by_name["W12 GET -P 16, times redis-server's"].endswith("| – | n/a |")
    assert by_name["W13 4 processes, times diskcache's"].endswith("| 2.00 | met |")
    assert by_name["W13 one process through the server, times the embedded store"].endswith(
        "| 0.25 | MISSED |"
    )
