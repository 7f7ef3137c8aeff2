#!/usr/bin/env bash
# Builds the engine and its GoogleTest suite with sanitizers and runs them:
#   address  every test, under AddressSanitizer and UndefinedBehaviorSanitizer
#   thread   the tests that run threads (names matching Concurren or Thread),
#            under ThreadSanitizer
# Fails on any sanitizer report or failed test. Each build's tests get the
# throwaway PostgreSQL cluster CTest starts for them (a fixture that a -R
# filter pulls in too; cmake/PostgresTestCluster.cmake).
#
#   usage: scripts/run_sanitizers.sh [address] [thread]   (default: both)
#   VANTOREL_ASAN_BUILD, VANTOREL_TSAN_BUILD   build directories
#                                  (default: build/asan and build/tsan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
modes=("$@")
((${#modes[@]})) || modes=(address thread)

build() {  # build <dir> <sanitizer>
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTOREL_SANITIZE="$2" -DVANTOREL_BUILD_TESTS=ON >/dev/null
  cmake --build "$1" -j2
}

run_address() {
  local dir=${VANTOREL_ASAN_BUILD:-$root/build/asan}
  build "$dir" address
  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 900 -j2
}

run_thread() {
  local dir=${VANTOREL_TSAN_BUILD:-$root/build/tsan}
  build "$dir" thread
  # The suppressions cover only calls made by the uninstrumented libraries.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan_suppressions.txt \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 900 \
      -R 'Concurren|Thread' -j2
}

for mode in "${modes[@]}"; do
  case $mode in
    address) run_address ;;
    thread) run_thread ;;
    *) echo "run_sanitizers: unknown mode '$mode' (address or thread)" >&2; exit 2 ;;
  esac
  echo "run_sanitizers: $mode passed"
done
