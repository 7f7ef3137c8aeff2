"""DedupMode, NormalizationMode, Options and HealthStats."""

from __future__ import annotations

import pickle

import pytest
from test_maintenance import HEALTH_KEYS

import vantorel
from vantorel import DedupMode, HealthStats, NormalizationMode, Options

ENUM_MEMBERS = [
    (DedupMode, "EXACT", 0),
    (DedupMode, "SEMANTIC", 1),
    (NormalizationMode, "NONE", 0),
    (NormalizationMode, "WHITESPACE", 1),
    (NormalizationMode, "ASCII", 2),
    (NormalizationMode, "UNICODE", 3),
]


@pytest.mark.parametrize(
    ("enum", "name", "value"), ENUM_MEMBERS, ids=[f"{e.__name__}.{n}" for e, n, _ in ENUM_MEMBERS]
)
def test_enum_member(enum: type, name: str, value: int) -> None:
    member = getattr(enum, name)
    assert (member.name, member.value, int(member)) == (name, value, value)
    assert enum(value) == member
    assert repr(member) == f"<{enum.__name__}.{name}: {value}>"
    assert str(member) == f"{enum.__name__}.{name}"
    assert member != value
    assert pickle.loads(pickle.dumps(member)) == member


def test_enum_members_in_definition_order() -> None:
    assert list(DedupMode.__members__) == ["EXACT", "SEMANTIC"]
    assert list(NormalizationMode.__members__) == ["NONE", "WHITESPACE", "ASCII", "UNICODE"]


def test_enums_of_different_classes_never_compare_equal() -> None:
    for normalization in NormalizationMode.__members__.values():
        for dedup in DedupMode.__members__.values():
            assert normalization != dedup


def test_enum_docstrings_list_members() -> None:
    assert DedupMode.__doc__ == (
        "Deduplication mode\n\nMembers:\n\n"
        "  EXACT : SHA-256 content hash (default)\n\n"
        "  SEMANTIC : Embedding similarity"
    )
    assert NormalizationMode.__doc__ == (
        "Text normalization for dedup\n\nMembers:\n\n"
        "  NONE : Exact byte match (default)\n\n"
        "  WHITESPACE : Collapse whitespace\n\n"
        "  ASCII : Whitespace + ASCII case folding\n\n"
        "  UNICODE : Whitespace + Unicode normalization"
    )


def test_enum_value_naming_no_member() -> None:
    unknown = NormalizationMode(7)
    assert unknown.name == "???"
    assert repr(unknown) == "<NormalizationMode.???: 7>"


def test_enums_have_no_arithmetic_or_ordering() -> None:
    with pytest.raises(TypeError):
        NormalizationMode.ASCII < NormalizationMode.UNICODE  # noqa: B015
    with pytest.raises(TypeError):
        NormalizationMode.ASCII + 1  # noqa: B018


OPTION_DEFAULTS = {
    "block_cache_bytes": 268435456,
    "bloom_bits_per_key": 10,
    "lock_timeout_ms": 2000,
    "max_retries": 16,
    "retry_base_delay_us": 1000,
    "retry_max_delay_us": 100000,
    "retry_jitter_factor": 0.5,
    "enable_gc": True,
    "default_ttl_seconds": 0,
    "max_store_bytes": 0,
    "eviction_target_ratio": 0.8,
    "auto_evict": False,
    "track_access_time": True,
    "lru_update_interval_seconds": 3600,
    "normalization_mode": NormalizationMode.NONE,
    "normalization_max_bytes": 1048576,
}


def test_options_properties_and_defaults() -> None:
    properties = [n for n, v in vars(Options).items() if isinstance(v, property)]
    assert properties == list(OPTION_DEFAULTS)
    options = Options()
    assert {name: getattr(options, name) for name in OPTION_DEFAULTS} == OPTION_DEFAULTS
    assert type(options.retry_jitter_factor) is float
    assert type(options.enable_gc) is bool


def test_options_repr_shows_cache_and_ttl() -> None:
    options = Options()
    assert repr(options) == "<vantorel.Options block_cache_bytes=268435456 default_ttl_seconds=0>"
    options.default_ttl_seconds = 60
    assert repr(options).endswith(" default_ttl_seconds=60>")


@pytest.mark.parametrize(
    ("name", "value", "stored"),
    [
        ("block_cache_bytes", 2**64 - 1, 2**64 - 1),
        ("max_retries", -(2**31), -(2**31)),
        ("lock_timeout_ms", -1, -1),
        ("retry_jitter_factor", 1, 1.0),
        ("eviction_target_ratio", 0, 0.0),
        ("enable_gc", 0, False),
        ("track_access_time", None, False),
        ("normalization_mode", NormalizationMode.UNICODE, NormalizationMode.UNICODE),
    ],
)
def test_options_store_well_typed_values_unchecked(
    name: str, value: object, stored: object
) -> None:
    options = Options()
    setattr(options, name, value)
    assert getattr(options, name) == stored
    assert type(getattr(options, name)) is type(stored)


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("max_retries", 2**31),
        ("bloom_bits_per_key", -(2**31) - 1),
        ("block_cache_bytes", -1),
        ("default_ttl_seconds", 2**64),
        ("lru_update_interval_seconds", 1.5),
        ("retry_jitter_factor", "0.5"),
        ("normalization_mode", 2),
        ("normalization_mode", DedupMode.EXACT),
    ],
)
def test_options_refuse_values_out_of_type(name: str, value: object) -> None:
    options = Options()
    before = getattr(options, name)
    with pytest.raises(TypeError):
        setattr(options, name, value)
    assert getattr(options, name) == before


def test_options_take_no_constructor_arguments() -> None:
    with pytest.raises(TypeError):
        Options(block_cache_bytes=1)  # type: ignore[call-arg]


def test_options_property_docstrings() -> None:
    assert Options.__doc__ == "Store configuration options"
    assert Options.block_cache_bytes.__doc__ == "Block cache size in bytes (default: 256MB)"
    assert Options.normalization_mode.__doc__ == "Text normalization mode (default: NONE)"


# The health report's fields, as properties of HealthStats.
HEALTH_PROPERTIES = HEALTH_KEYS


def test_health_stats_has_no_constructor_and_read_only_properties() -> None:
    assert HealthStats.__doc__ == "Store health statistics"
    assert [n for n, v in vars(HealthStats).items() if isinstance(v, property)] == HEALTH_PROPERTIES
    assert all(vars(HealthStats)[name].fset is None for name in HEALTH_PROPERTIES)
    with pytest.raises(TypeError, match="No constructor defined"):
        HealthStats()


def test_store_open_copies_options(db_path: str) -> None:
    options = Options()
    options.max_retries = 0
    store = vantorel.Store.open(db_path, options)
    options.max_retries = 16
    with store, pytest.raises(vantorel.TimedOutError):
        store.put("key", "value")
