// The hashing pool: every item once, on several threads; a batch hashed on
// them plans exactly as one hashed on the caller's thread alone; one pool
// for all the stores of a process, left alone in a forked child.

#include "util/hash_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ops/batch_plan.h"
#include "support/forked_child.h"
#include "support/test_util.h"
#include "vantorel/store.h"
#include "vantorel/write_batch.h"

namespace vantorel::internal {
namespace {

// Counts the calls per item and the threads that made them.
struct Tally {
  explicit Tally(size_t count) : calls(count) {}
  std::vector<std::atomic<int>> calls;
  std::mutex mutex;
  std::set<std::thread::id> threads;

  void Call(size_t i) {
    ++calls[i];
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    // Long enough that every thread gets items.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  bool EachOnce() const {
    for (const std::atomic<int>& n : calls) {
      if (n != 1) return false;
    }
    return true;
  }
};

TEST(HashPoolTest, RunsEveryItemOnceOnSeveralThreads) {
  HashPool pool(3);
  for (size_t count : {0, 1, 2, 500}) {
    Tally tally(count);
    pool.ForEach(count, [&](size_t i) { tally.Call(i); });
    EXPECT_TRUE(tally.EachOnce()) << count;
    if (count == 500) EXPECT_GT(tally.threads.size(), 1u);
  }
}

TEST(HashPoolTest, ConcurrentCallersEachGetTheirItemsDone) {
  HashPool pool(2);
  Tally first(300);
  Tally second(300);
  std::thread other(
      [&] { pool.ForEach(300, [&](size_t i) { second.Call(i); }); });
  pool.ForEach(300, [&](size_t i) { first.Call(i); });
  other.join();
  EXPECT_TRUE(first.EachOnce());
  EXPECT_TRUE(second.EachOnce());
}

// A child forked after the threads started has none of them, and the
// pool's locks and condition variables may have been held or waited on at
// the fork: it must hash alone instead of waiting for the threads, and
// destroying its copy must not wait either. Run in a child killed on a
// timeout, so that a hang fails the test instead of stalling the suite.
TEST(HashPoolTest, ForkedChildRunsItsItemsAloneAndDestroysItsCopy) {
  auto pool = std::make_unique<HashPool>(2);
  pool->ForEach(100, [](size_t) {});
  const std::string answer = test::RunInForkedChild(
      [&] {
        std::atomic<size_t> done{0};
        pool->ForEach(100, [&](size_t) { ++done; });
        pool.reset();
        return std::to_string(done);
      },
      std::chrono::seconds(10));
  EXPECT_EQ("100", answer);
}

// The child's shared pool is a fresh one, with threads of its own.
TEST(HashPoolTest, ForkedChildGetsASharedPoolOfItsOwn) {
  if (HashPool::HelpersForThisMachine() == 0) GTEST_SKIP() << "one core";
  HashPool& parents = HashPool::Shared();
  parents.ForEach(100, [](size_t) {});
  const std::string answer = test::RunInForkedChild(
      [&] {
        HashPool& own = HashPool::Shared();
        Tally tally(200);
        own.ForEach(200, [&](size_t i) { tally.Call(i); });
        return std::string(&own == &parents ? "parent's pool" : "own pool") +
               (tally.EachOnce() && tally.threads.size() > 1 ? ", threads"
                                                              : ", alone");
      },
      std::chrono::seconds(10));
  EXPECT_EQ("own pool, threads", answer);
  EXPECT_EQ(&parents, &HashPool::Shared());
}

size_t ThreadsOfThisProcess() {
  size_t threads = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++threads;
  }
  return threads;
}

// Every store of a process hashes on the one shared pool: more stores
// writing large batches start no more threads.
TEST(HashPoolTest, StoresOfAProcessShareOnePool) {
  test::ScratchDir dir;
  WriteBatch large;
  for (int i = 0; i < 64; ++i) {
    large.Put("k" + std::to_string(i),
              std::string(8 << 10, 'v') + std::to_string(i));
  }
  std::vector<std::unique_ptr<Store>> stores;
  stores.push_back(test::OpenStore(dir.Sub("first")));
  ASSERT_TRUE(stores.back()->Write(large).ok());
  const size_t threads = ThreadsOfThisProcess();
  for (const char* name : {"second", "third"}) {
    stores.push_back(test::OpenStore(dir.Sub(name)));
    ASSERT_TRUE(stores.back()->Write(large).ok());
  }
  EXPECT_EQ(threads, ThreadsOfThisProcess());
}

// Each Put's key and digest, in batch order.
std::vector<std::string> Digests(const BatchPlan& plan) {
  std::vector<std::string> digests;
  for (const PlannedOp& op : plan.ops) {
    if (op.is_put) digests.push_back(std::string(op.key) + "=" + op.digest);
  }
  return digests;
}

class ParallelPlanTest : public testing::TestWithParam<NormalizationMode> {};

TEST_P(ParallelPlanTest, EqualsThePlanHashedOnOneThread) {
  Options options;
  options.normalization_mode = GetParam();
  WriteBatch batch;
  // Over kParallelHashBytes, with repeats, overwrites and deletes.
  for (int i = 0; i < 400; ++i) {
    std::string value(1000 + i * 7, static_cast<char>('A' + i % 26));
    value.replace(0, 12, "  Text  " + std::to_string(i % 50));
    batch.Put("k" + std::to_string(i % 300), value);
    if (i % 9 == 0) batch.Delete("k" + std::to_string(i % 300));
  }
  BatchPlan alone;
  ASSERT_TRUE(PlanBatch(batch, options, 0, nullptr, &alone).ok());
  HashPool pool(3);
  BatchPlan shared;
  ASSERT_TRUE(PlanBatch(batch, options, 0, &pool, &shared).ok());
  EXPECT_EQ(Digests(alone), Digests(shared));
  EXPECT_EQ(alone.keys.size(), shared.keys.size());
  EXPECT_GT(alone.digests.size(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ParallelPlanTest,
                         testing::Values(NormalizationMode::NONE,
                                         NormalizationMode::UNICODE),
                         [](const auto& info) {
                           return info.param == NormalizationMode::NONE
                                      ? "None"
                                      : "Unicode";
                         });

}  // namespace
}  // namespace vantorel::internal
