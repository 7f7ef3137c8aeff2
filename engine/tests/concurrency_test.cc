// Several threads writing overlapping keys with a few shared values must
// leave every reference count exact.

#include <gtest/gtest.h>

#include <random>
#include <thread>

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

class ConcurrencyTest : public testing::TestWithParam<bool> {};

TEST_P(ConcurrencyTest, MixedWritersKeepCountsExact) {
  test::ScratchDir dir;
  Options options;
  options.enable_gc = GetParam();
  options.lock_timeout_ms = 50;
  options.retry_base_delay_us = 100;
  auto store = test::OpenStore(dir.Sub("db"), options);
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

INSTANTIATE_TEST_SUITE_P(GcOnAndOff, ConcurrencyTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "GcOn" : "GcOff";
                         });

// Two writers swapping the values of two keys lock the two objects' counts
// in opposite orders; the crossed waits must be retried, not reported.
TEST(ConcurrencyTest, SwappingValuesNeverTimesOut) {
  test::ScratchDir dir;
  Options options;
  options.lock_timeout_ms = 20;
  options.retry_base_delay_us = 100;
  auto store = test::OpenStore(dir.Sub("db"), options);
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

}  // namespace
}  // namespace vantorel
