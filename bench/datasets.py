"""Byte-identical benchmark data, generated once from a fixed seed.

Every contestant, the C++ floor included, reads the same files, so all of
them store exactly the same keys and values in the same order. Formats (the
floor reads them too, in bench/floor/record_file.cc):

* ``NAME.rec``: u64le record count n, n u32le lengths, the n payloads.
* ``NAME.u32``: a bare array of u32le record numbers.

A data directory holds ``manifest.json``; a directory whose manifest does not
match the wanted parameters is generated again.
"""

from __future__ import annotations

import array
import collections
import hashlib
import json
import os
import random
import struct
import sys
from dataclasses import asdict, dataclass
from pathlib import Path

from vantorel import _tree as tree_files

SEED = 20_061_006
FORMAT_VERSION = 1
# Marks a put in mixed_ops.u32; the other bits are the record number.
PUT_FLAG = 0x8000_0000

assert sys.byteorder == "little" and array.array("I").itemsize == 4


def write_records(path: Path, items: list[bytes]) -> None:
    with open(path, "wb") as file:
        file.write(struct.pack("<Q", len(items)))
        file.write(array.array("I", map(len, items)).tobytes())
        file.writelines(items)


def read_records(path: Path, limit: int | None = None) -> list[bytes]:
    """The first `limit` records (all when None), each as its own bytes."""
    with open(path, "rb") as file:
        (count,) = struct.unpack("<Q", file.read(8))
        lengths = array.array("I")
        lengths.frombytes(file.read(4 * count))
        if limit is not None:
            del lengths[limit:]
        payload = file.read(sum(lengths))
    view = memoryview(payload)
    items, offset = [], 0
    for length in lengths:
        items.append(bytes(view[offset : offset + length]))
        offset += length
    return items


def write_indices(path: Path, indices) -> None:
    path.write_bytes(array.array("I", indices).tobytes())


def read_indices(path: Path) -> array.array:
    """An empty array when the file does not exist (an optional phase)."""
    indices = array.array("I")
    if path.exists():
        indices.frombytes(path.read_bytes())
    return indices


@dataclass(frozen=True)
class Scale:
    """Sizes of every workload: FULL for measurements, QUICK a smoke test."""

    distinct_puts: int
    distinct_gets: int
    distinct_deletes: int
    distinct_value_bytes: int
    half_dup_puts: int
    half_dup_value_bytes: int
    thread_preload: int
    thread_gets: int
    thread_mixed_ops: int  # per phase; one in five is a put
    thread_value_bytes: int
    scaling_sizes: tuple[int, ...]
    scaling_probe: int
    scaling_value_bytes: int
    tree_roots: tuple[str, ...]


FULL = Scale(
    distinct_puts=100_000,
    distinct_gets=100_000,
    distinct_deletes=20_000,
    distinct_value_bytes=1024,
    half_dup_puts=200_000,
    half_dup_value_bytes=100,
    thread_preload=100_000,
    thread_gets=200_000,
    thread_mixed_ops=100_000,
    thread_value_bytes=100,
    scaling_sizes=(10_000, 100_000, 1_000_000),
    scaling_probe=10_000,
    scaling_value_bytes=100,
    tree_roots=("/usr/share/doc", "/usr/share/common-licenses"),
)

QUICK = Scale(
    distinct_puts=2_000,
    distinct_gets=2_000,
    distinct_deletes=400,
    distinct_value_bytes=1024,
    half_dup_puts=4_000,
    half_dup_value_bytes=100,
    thread_preload=2_000,
    thread_gets=4_000,
    thread_mixed_ops=2_000,
    thread_value_bytes=100,
    scaling_sizes=(1_000, 10_000),
    scaling_probe=1_000,
    scaling_value_bytes=100,
    tree_roots=("/usr/share/common-licenses",),
)


def _keys(prefix: str, count: int) -> list[bytes]:
    return [b"%s:%08d" % (prefix.encode(), i) for i in range(count)]


def _distinct_values(rng: random.Random, count: int, size: int) -> list[bytes]:
    # Random bytes: distinct with overwhelming probability, and checked.
    blob = rng.randbytes(count * size)
    values = [blob[i * size : (i + 1) * size] for i in range(count)]
    if len(set(values)) != count:
        raise RuntimeError("generated values repeat; change the seed")
    return values


def _half_duplicates(rng: random.Random, count: int, size: int) -> list[bytes]:
    """Every second value repeats one of those before it."""
    fresh = iter(_distinct_values(rng, (count + 1) // 2, size))
    values: list[bytes] = []
    for i in range(count):
        values.append(next(fresh) if i % 2 == 0 else rng.choice(values))
    return values


def _mixed_ops(rng: random.Random, count: int, readable: int, next_put: int) -> list[int]:
    ops = []
    for _ in range(count):
        if rng.random() < 0.2:
            ops.append(PUT_FLAG | next_put)
            next_put += 1
        else:
            ops.append(rng.randrange(readable))
    return ops


def _tree_records(roots: tuple[str, ...]) -> tuple[list[bytes], list[bytes]]:
    skipped: collections.Counter = collections.Counter()
    keys, values = [], []
    for found in tree_files.walk_files(roots, skipped):
        data = tree_files.read_file(found.path, skipped)
        if data is not None:
            keys.append(os.fsencode(found.path))
            values.append(data)
    return keys, values


def _generate(name: str, scale: Scale, out: Path) -> dict:
    """Writes data set `name` into `out`; returns its parameters for the manifest."""
    rng = random.Random(f"{SEED}:{name}")
    if name == "distinct":
        n = scale.distinct_puts
        keys, values = _keys("user", n), _distinct_values(rng, n, scale.distinct_value_bytes)
        write_indices(out / "get_order.u32", (rng.randrange(n) for _ in range(scale.distinct_gets)))
        write_indices(out / "delete_order.u32", rng.sample(range(n), scale.distinct_deletes))
    elif name == "tree":
        keys, values = _tree_records(scale.tree_roots)
        order = list(range(len(keys)))
        rng.shuffle(order)
        write_indices(out / "get_order.u32", order)
    elif name == "half_dup":
        n = scale.half_dup_puts
        keys, values = _keys("item", n), _half_duplicates(rng, n, scale.half_dup_value_bytes)
    elif name == "threads":
        preload, mixed = scale.thread_preload, scale.thread_mixed_ops
        total = preload + 2 * mixed  # enough records for the puts of both phases
        keys, values = _keys("t", total), _distinct_values(rng, total, scale.thread_value_bytes)
        write_indices(
            out / "get_order.u32", (rng.randrange(preload) for _ in range(scale.thread_gets))
        )
        ops = _mixed_ops(rng, mixed, preload, preload)
        puts = sum(1 for op in ops if op & PUT_FLAG)
        ops += _mixed_ops(rng, mixed, preload, preload + puts)
        write_indices(out / "mixed_ops.u32", ops)
    elif name == "scaling":
        n = max(scale.scaling_sizes)
        keys, values = _keys("s", n), _distinct_values(rng, n, scale.scaling_value_bytes)
        for size in scale.scaling_sizes:
            write_indices(
                out / f"gets_{size}.u32", (rng.randrange(size) for _ in range(scale.scaling_probe))
            )
    else:
        raise ValueError(f"unknown data set {name!r}")
    write_records(out / "keys.rec", keys)
    write_records(out / "values.rec", values)
    return {"records": len(keys), "logical_bytes": sum(map(len, values))}


DATA_SETS = ("distinct", "tree", "half_dup", "threads", "scaling")


def _digest(directory: Path) -> str:
    digest = hashlib.sha256()
    for path in sorted(directory.glob("*.*")):
        if path.name != "manifest.json":
            digest.update(path.name.encode())
            digest.update(hashlib.sha256(path.read_bytes()).digest())
    return digest.hexdigest()


def ensure(name: str, scale: Scale, root: Path) -> dict:
    """Generates data set `name` under `root` unless an identical one is there.
    Returns its manifest."""
    out = root / name
    wanted = {"version": FORMAT_VERSION, "seed": SEED, "scale": asdict(scale)}
    manifest_path = out / "manifest.json"
    if manifest_path.exists():
        manifest = json.loads(manifest_path.read_text())
        if {k: manifest.get(k) for k in wanted} == json.loads(json.dumps(wanted)):
            return manifest
    out.mkdir(parents=True, exist_ok=True)
    for stale in out.iterdir():
        stale.unlink()
    manifest = {**wanted, **_generate(name, scale, out)}
    manifest["sha256"] = _digest(out)
    manifest_path.write_text(json.dumps(manifest, indent=1))
    return json.loads(manifest_path.read_text())
