#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need.
# Idempotent and quick when all is present; run as root on a fresh machine.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  librocksdb-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes
  libasio-dev  # the server's networking
  redis-server redis-tools  # real Redis clients in the server's tests; the benchmark's peer
  libpq-dev postgresql-15  # the PostgreSQL backend and the throwaway clusters its tests start
)
PYTHON_PACKAGES=(
  "scikit-build-core>=0.10" "pybind11>=3.0" "pytest>=7" ninja cmake
  rocksdict  # reads store directories independently of the engine in tests
  lmdb plyvel diskcache  # the stores the benchmark compares against
  matplotlib  # the demo's chart
  tqdm  # the progress bar of `vantorel ingest` (the package's "cli" extra)
  redis hiredis  # the client's connection layer, and a real client in the server's tests
  mypy  # checks a typed user file against the stubs
)

missing=()
for package in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

python3 - "${PYTHON_PACKAGES[@]}" <<'PY' || python3 -m pip install -q "${PYTHON_PACKAGES[@]}"
import sys
from importlib.metadata import version, PackageNotFoundError
from packaging.requirements import Requirement
for wanted in sys.argv[1:]:
    req = Requirement(wanted)
    try:
        if not req.specifier.contains(version(req.name), prereleases=True):
            sys.exit(1)
    except PackageNotFoundError:
        sys.exit(1)
PY
