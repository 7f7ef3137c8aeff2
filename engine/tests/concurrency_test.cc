// Several threads writing overlapping keys with a few shared values must
// leave every reference count exact.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "support/backends.h"
#include "support/consistency.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

constexpr int kThreads = 4;
constexpr int kOpsPerThread = 1500;
constexpr int kKeys = 24;
constexpr int kValues = 5;

// Each thread puts, overwrites and deletes random keys; any failure other
// than deleting a missing key is a fault.
void MixedWrites(Store* store, int thread, std::atomic<int>* failures) {
  std::mt19937 random(thread);
  for (int i = 0; i < kOpsPerThread; ++i) {
    const std::string key = "key" + std::to_string(random() % kKeys);
    rocksdb::Status s =
        random() % 4 == 0
            ? store->Delete(key)
            : store->Put(key,
                         "shared value " + std::to_string(random() % kValues));
    if (!s.ok() && !s.IsNotFound()) {
      ADD_FAILURE() << s.ToString();
      ++*failures;
    }
  }
}

// A store on the test's backend.
class ConcurrencyFixture : public testing::Test {
 protected:
  virtual test::Backend backend() const { return test::Backend::kRocksDb; }

  std::unique_ptr<Store> OpenOnBackend(const Options& options) {
    return test::OpenStore(test::NewLocation(backend(), dir_, "db"), options);
  }

  // A lock wait short enough that the writers' waits run out and retry. A
  // PostgreSQL transaction holds its locks over round trips to a server
  // that every test binary of a run shares: there a wait of RocksDB's
  // length can run out on every attempt under load.
  int32_t ShortLockWaitMs(int32_t rocksdb_ms) const {
    return backend() == test::Backend::kRocksDb ? rocksdb_ms : 20 * rocksdb_ms;
  }

  test::ScratchDir dir_;
};

class ConcurrencyTest
    : public test::OnEachBackendWith<ConcurrencyFixture, bool> {};

TEST_P(ConcurrencyTest, MixedWritersKeepCountsExact) {
  Options options;
  options.enable_gc = TestCase();
  options.lock_timeout_ms = ShortLockWaitMs(50);
  options.retry_base_delay_us = 100;
  auto store = OpenOnBackend(options);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(MixedWrites, store.get(), t, &failures);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  test::ConsistencyRules rules;
  rules.forbid_orphans = options.enable_gc;
  EXPECT_EQ(std::vector<std::string>(), test::CheckConsistency(*store, rules));
}

INSTANTIATE_TEST_SUITE_P(
    GcOnAndOff, ConcurrencyTest, test::EachBackendWith(testing::Bool()),
    test::CaseOnBackendName<bool>([](const testing::TestParamInfo<bool>& info) {
      return info.param ? "GcOn" : "GcOff";
    }));

using SwapTest = test::OnEachBackend<ConcurrencyFixture>;

// Two writers swapping the values of two keys lock the two objects' counts
// in opposite orders; the crossed waits must be retried, not reported.
TEST_P(SwapTest, SwappingValuesNeverTimesOut) {
  Options options;
  options.lock_timeout_ms = ShortLockWaitMs(20);
  options.retry_base_delay_us = 100;
  auto store = OpenOnBackend(options);
  ASSERT_TRUE(store->Put("a", "x").ok());
  ASSERT_TRUE(store->Put("b", "y").ok());
  auto swapper = [&](const char* first, const char* second) {
    for (int i = 0; i < 300; ++i) {
      const std::string value = i % 2 ? "x" : "y";
      rocksdb::Status s = store->Put(first, value);
      EXPECT_TRUE(s.ok()) << s.ToString();
      s = store->Put(second, value == "x" ? "y" : "x");
      EXPECT_TRUE(s.ok()) << s.ToString();
    }
  };
  std::thread one(swapper, "a", "b");
  std::thread two(swapper, "b", "a");
  one.join();
  two.join();
  EXPECT_EQ(std::vector<std::string>(), test::CheckConsistency(*store));
}

INSTANTIATE_TEST_SUITE_P(Backends, SwapTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel
