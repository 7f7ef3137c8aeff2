#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from its committed seed corpus. Fails on any crash, sanitizer
# report, timeout or broken property.
#
#   VANTOREL_FUZZ_SECONDS  run time per target (default 30)
#   VANTOREL_FUZZ_BUILD    build directory (default build/fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTOREL_FUZZ_BUILD:-$root/build/fuzz}
seconds=${VANTOREL_FUZZ_SECONDS:-30}
targets=(normalize object_meta resp_parser)
# Where each target's binary, dictionary and seeds live.
declare -A home=([normalize]=engine [object_meta]=engine [resp_parser]=server)

clangxx=$(command -v clang++ || command -v clang++-14 || true)
if [[ -z $clangxx ]]; then
  echo "run_fuzzers: clang++ not found (Debian: clang-14 libclang-rt-14-dev)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$clangxx" -DVANTOREL_BUILD_TESTS=OFF \
  -DVANTOREL_BUILD_FUZZERS=ON >/dev/null
for target in "${targets[@]}"; do
  cmake --build "$build" --target "${target}_fuzzer" -j2
done

# New inputs go to a scratch corpus; the committed seeds stay as they are.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  dict=()
  dir=${home[$target]}
  [[ -f $root/$dir/fuzz/$target.dict ]] && dict=(-dict="$root/$dir/fuzz/$target.dict")
  mkdir -p "$scratch/$target"
  echo "run_fuzzers: $target for ${seconds}s"
  "$build/$dir/fuzz/${target}_fuzzer" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1024 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$scratch/$target" "$root/$dir/fuzz/corpus/$target" \
    2>"$build/$target.log" || {
      tail -n 40 "$build/$target.log" >&2
      echo "run_fuzzers: $target failed; inputs in $build/artifacts" >&2
      exit 1
    }
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' \
    "$build/$target.log" || true
done
echo "run_fuzzers: all targets passed"
