import datasets
import pytest


@pytest.mark.parametrize(
    "items", [[], [b""], [b"a", b"", b"\x00" * 70_000]], ids=["none", "one-empty", "mixed-lengths"]
)
def test_records_round_trip(tmp_path, items):
    datasets.write_records(tmp_path / "r.rec", items)
    assert datasets.read_records(tmp_path / "r.rec") == items
    assert datasets.read_records(tmp_path / "r.rec", 1) == items[:1]


def test_indices_round_trip_and_a_missing_file_is_empty(tmp_path):
    datasets.write_indices(tmp_path / "i.u32", [0, 7, 2**32 - 1])
    assert list(datasets.read_indices(tmp_path / "i.u32")) == [0, 7, 2**32 - 1]
    assert list(datasets.read_indices(tmp_path / "absent.u32")) == []


@pytest.mark.parametrize("name", [n for n in datasets.DATA_SETS if n != "tree"])
def test_generation_is_byte_identical(tmp_path, quick_data, name):
    again = datasets.ensure(name, datasets.QUICK, tmp_path)
    assert again["sha256"] == datasets.ensure(name, datasets.QUICK, quick_data)["sha256"]


def test_a_matching_manifest_is_reused_and_another_scale_regenerates(tmp_path):
    first = datasets.ensure("half_dup", datasets.QUICK, tmp_path)
    keys = tmp_path / "half_dup" / "keys.rec"
    stamp = keys.stat().st_mtime_ns
    assert datasets.ensure("half_dup", datasets.QUICK, tmp_path) == first
    assert keys.stat().st_mtime_ns == stamp
    smaller = datasets.Scale(**{**datasets.QUICK.__dict__, "half_dup_puts": 10})
    assert datasets.ensure("half_dup", smaller, tmp_path)["records"] == 10


def test_half_duplicates_repeat_only_earlier_values(quick_data):
    values = datasets.read_records(quick_data / "half_dup" / "values.rec")
    seen = set()
    for i, value in enumerate(values):
        assert (value in seen) == (i % 2 == 1)
        seen.add(value)


def test_mixed_ops_put_each_record_past_the_preload_once(quick_data):
    ops = datasets.read_indices(quick_data / "threads" / "mixed_ops.u32")
    records = len(datasets.read_records(quick_data / "threads" / "keys.rec"))
    puts = [op & ~datasets.PUT_FLAG for op in ops if op & datasets.PUT_FLAG]
    gets = [op for op in ops if not op & datasets.PUT_FLAG]
    preload = datasets.QUICK.thread_preload
    assert len(set(puts)) == len(puts) and all(preload <= p < records for p in puts)
    assert all(g < preload for g in gets)
