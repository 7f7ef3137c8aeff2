// Microbenchmarks of vantorel::Store's operations through its C++ API, one
// store per benchmark in a fresh temporary directory.
//
//   cmake --build <dir> --target vantorel_engine_bench
//   <dir>/bench/vantorel_engine_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "vantorel/store.h"

namespace {

std::string KeyOf(uint64_t i) { return "key:" + std::to_string(i); }

// Random bytes of `size`; StampValue makes each copy distinct.
std::string RandomValue(size_t size) {
  std::mt19937_64 rng(42);
  std::string value(size, '\0');
  for (char& c : value) c = static_cast<char>(rng());
  return value;
}

void StampValue(uint64_t stamp, std::string* value) {
  std::memcpy(value->data(), &stamp, std::min(sizeof(stamp), value->size()));
}

class StoreBench : public benchmark::Fixture {
 public:
  void SetUp(benchmark::State& state) override {
    char dir_template[] = "/tmp/vantorel_bench_XXXXXX";
    dir_ = mkdtemp(dir_template);
    if (!vantorel::Store::Open(dir_, &store_, vantorel::Options()).ok()) {
      state.SkipWithError("cannot open a store");
    }
  }

  void TearDown(benchmark::State&) override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

 protected:
  // Stores keys [0, count) with distinct values of `size` bytes.
  bool Fill(uint64_t count, size_t size) {
    std::string value = RandomValue(size);
    for (uint64_t i = 0; i < count; ++i) {
      StampValue(i, &value);
      if (!store_->Put(KeyOf(i), value).ok()) return false;
    }
    return true;
  }

  std::string dir_;
  std::unique_ptr<vantorel::Store> store_;
};

// A new key and new content: a whole object is created.
BENCHMARK_DEFINE_F(StoreBench, PutDistinct)(benchmark::State& state) {
  std::string value = RandomValue(state.range(0));
  uint64_t i = 0;
  for (auto _ : state) {
    StampValue(i, &value);
    if (!store_->Put(KeyOf(i++), value).ok()) state.SkipWithError("put");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_REGISTER_F(StoreBench, PutDistinct)->Arg(100)->Arg(1024)->Arg(16384);

// A new key and content already stored: only the key and a count change.
BENCHMARK_DEFINE_F(StoreBench, PutDuplicate)(benchmark::State& state) {
  const std::string value = RandomValue(state.range(0));
  uint64_t i = 0;
  for (auto _ : state) {
    if (!store_->Put(KeyOf(i++), value).ok()) state.SkipWithError("put");
  }
}
BENCHMARK_REGISTER_F(StoreBench, PutDuplicate)->Arg(100)->Arg(1024);

// The key already names the content: nothing is written.
BENCHMARK_DEFINE_F(StoreBench, PutNoopOverwrite)(benchmark::State& state) {
  const std::string value = RandomValue(1024);
  if (!store_->Put("key", value).ok()) state.SkipWithError("put");
  for (auto _ : state) {
    if (!store_->Put("key", value).ok()) state.SkipWithError("put");
  }
}
BENCHMARK_REGISTER_F(StoreBench, PutNoopOverwrite);

// One key rewritten with new content: the old object is reclaimed each time.
BENCHMARK_DEFINE_F(StoreBench, PutOverwriteReclaim)(benchmark::State& state) {
  std::string value = RandomValue(1024);
  uint64_t i = 0;
  for (auto _ : state) {
    StampValue(i++, &value);
    if (!store_->Put("key", value).ok()) state.SkipWithError("put");
  }
}
BENCHMARK_REGISTER_F(StoreBench, PutOverwriteReclaim);

// Random hits among range(0) stored keys of 1 KiB.
BENCHMARK_DEFINE_F(StoreBench, Get)(benchmark::State& state) {
  const uint64_t keys = state.range(0);
  if (!Fill(keys, 1024)) state.SkipWithError("fill");
  std::mt19937_64 rng(7);
  std::string value;
  for (auto _ : state) {
    if (!store_->Get(KeyOf(rng() % keys), &value).ok()) {
      state.SkipWithError("get");
    }
  }
}
BENCHMARK_REGISTER_F(StoreBench, Get)->Arg(10000)->Arg(100000);

BENCHMARK_DEFINE_F(StoreBench, GetMissing)(benchmark::State& state) {
  if (!Fill(10000, 1024)) state.SkipWithError("fill");
  std::string value;
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store_->Get(KeyOf(10000 + i++), &value));
  }
}
BENCHMARK_REGISTER_F(StoreBench, GetMissing);

// Deletes the last reference of 1 KiB objects, refilling untimed in batches.
BENCHMARK_DEFINE_F(StoreBench, DeleteReclaim)(benchmark::State& state) {
  constexpr uint64_t kBatch = 20000;
  uint64_t i = kBatch;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      if (!Fill(kBatch, 1024)) state.SkipWithError("fill");
      i = 0;
      state.ResumeTiming();
    }
    if (!store_->Delete(KeyOf(i++)).ok()) state.SkipWithError("delete");
  }
}
BENCHMARK_REGISTER_F(StoreBench, DeleteReclaim);

}  // namespace
