"""Checks a closed store's column families against each other.

The check reads the database files directly (with rocksdict, read-only, on a
copy of the directory) rather than through the engine, so it cannot share a
fault with the code under test.
"""

from __future__ import annotations

import shutil
import tempfile
from collections import Counter
from pathlib import Path
from typing import NamedTuple

from rocksdict import AccessType, BlockBasedOptions, Options, Rdict

FAMILIES = (
    "default",
    "vantorel_user_kv",
    "vantorel_object_store",
    "vantorel_dedup_index",
    "vantorel_refcount",
    "vantorel_object_meta",
    "vantorel_lru_index",
)
# Created, both at once, with the store's first expiring key.
EXPIRY_FAMILIES = ("vantorel_key_expiry", "vantorel_expiry_index")

# Length prefix and three little-endian u64 around the digest.
_META_FIXED_BYTES = 28


class Meta(NamedTuple):
    digest: bytes
    created_at_us: int
    last_access_us: int
    size_bytes: int


def decode_meta(value: bytes) -> Meta:
    """Decodes an object_meta value; anything malformed is a bare digest."""
    if len(value) >= _META_FIXED_BYTES:
        length = int.from_bytes(value[:4], "little")
        if length + _META_FIXED_BYTES == len(value):
            numbers = value[4 + length :]
            return Meta(
                value[4 : 4 + length],
                *(int.from_bytes(numbers[i : i + 8], "little") for i in (0, 8, 16)),
            )
    return Meta(value, 0, 0, 0)


def lru_key(time_us: int, object_id: bytes) -> bytes:
    return time_us.to_bytes(8, "big") + object_id


def family_names(path: str | Path) -> list[str]:
    """The families of the closed store at ``path``, as its files list them."""
    return Rdict.list_cf(str(path), Options(raw_mode=True))


def _known_families(path: str | Path) -> tuple[str, ...]:
    present = family_names(path)
    return FAMILIES + tuple(name for name in EXPIRY_FAMILIES if name in present)


def read_families(path: str | Path) -> dict[str, dict[bytes, bytes]]:
    """Every entry of every family of the store at ``path``; the expiry
    families are empty when the store has none."""
    with tempfile.TemporaryDirectory() as scratch:
        # rocksdict leaves a config file behind; the copy keeps it out of the
        # store under test.
        copy = Path(scratch) / "copy"
        shutil.copytree(path, copy)
        names = _known_families(copy)
        db = Rdict(
            str(copy),
            options=Options(raw_mode=True),
            column_families={name: Options(raw_mode=True) for name in names},
            access_type=AccessType.read_only(),
        )
        try:
            families = {name: dict(db.get_column_family(name).items()) for name in names}
        finally:
            db.close()
    for name in EXPIRY_FAMILIES:
        families.setdefault(name, {})
    return families


def violations(path: str | Path, *, gc: bool = True) -> list[str]:
    """One line per broken relation in the closed store at ``path``: every
    object's count equals the keys naming it, every key names an existing
    object, every object has all its records, every digest entry names an
    object carrying that digest, with ``gc`` no object has a count of 0, and
    the expiry records and their index agree."""
    families = read_families(path)
    user_kv = families["vantorel_user_kv"]
    values = families["vantorel_object_store"]
    digests = families["vantorel_dedup_index"]
    counts = families["vantorel_refcount"]
    metas = {oid: decode_meta(raw) for oid, raw in families["vantorel_object_meta"].items()}
    lru = families["vantorel_lru_index"]

    problems = []
    if families["default"]:
        problems.append("default family is not empty")
    naming = Counter(user_kv.values())
    for key, oid in user_kv.items():
        if oid not in counts:
            problems.append(f"key {key!r} names missing object {oid.hex()}")
    for oid, raw in counts.items():
        if len(raw) != 8:
            problems.append(f"count of {oid.hex()} is {len(raw)} bytes")
            continue
        count = int.from_bytes(raw, "little")
        if count != naming[oid]:
            problems.append(f"count {count} but {naming[oid]} keys for {oid.hex()}")
        if gc and count == 0:
            problems.append(f"orphan {oid.hex()}")
        meta = metas.get(oid)
        if oid not in values or meta is None:
            problems.append(f"value or metadata of {oid.hex()} missing")
            continue
        if meta.size_bytes != len(values[oid]):
            problems.append(f"size of {oid.hex()} is not its value's")
        if digests.get(meta.digest) != oid:
            problems.append(f"digest of {oid.hex()} names another object")
        if lru_key(meta.last_access_us, oid) not in lru:
            problems.append(f"no lru entry for {oid.hex()}")
    for oid in (values.keys() | metas.keys()) - counts.keys():
        problems.append(f"records of {oid.hex()} without a count")
    for digest, oid in digests.items():
        if oid not in metas or metas[oid].digest != digest:
            problems.append(f"digest entry names {oid.hex()}, which lacks that digest")
    return problems + _expiry_violations(families)


def _expiry_violations(families: dict[str, dict[bytes, bytes]]) -> list[str]:
    """A key has an 8-byte expiry record only while it exists, and exactly
    one index entry, at the recorded time; the index holds nothing else."""
    user_kv = families["vantorel_user_kv"]
    problems = []
    expected_index = set()
    for key, raw in families["vantorel_key_expiry"].items():
        if key not in user_kv:
            problems.append(f"expiry of absent key {key!r}")
        if len(raw) != 8:
            problems.append(f"expiry of {key!r} is {len(raw)} bytes")
            continue
        expected_index.add(int.from_bytes(raw, "little").to_bytes(8, "big") + key)
    index = families["vantorel_expiry_index"].keys()
    for entry in sorted(index - expected_index):
        problems.append(f"expiry index entry {entry!r} matches no expiry record")
    for entry in sorted(expected_index - index):
        problems.append(f"no expiry index entry for {entry[8:]!r}")
    return problems


def _writer_options() -> Options:
    # Tables in a format the engine's older database version still reads.
    table = BlockBasedOptions()
    table.set_format_version(5)
    options = Options(raw_mode=True)
    options.set_block_based_table_factory(table)
    return options


def write_raw(path: str | Path, family: str, key: bytes, value: bytes) -> None:
    """Writes one entry into a closed store's family, bypassing the engine
    (to plant damage)."""
    db = Rdict(
        str(path),
        options=_writer_options(),
        column_families={name: _writer_options() for name in _known_families(path)},
    )
    try:
        db.get_column_family(family)[key] = value
    finally:
        db.close()
