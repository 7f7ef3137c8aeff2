// Online checkpoints: a copy taken while writers run opens as a sound store
// holding exactly the transactions committed before it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "format.h"
#include "support/row_lock.h"
#include "support/store_fixture.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel::test {
namespace {

class CheckpointTest : public StoreTest {
 protected:
  CheckpointTest() { env_.options.trace_sink.reset(); }
};

TEST_F(CheckpointTest, TakenWhileAnotherThreadWritesOpensSound) {
  Open();
  Put("before", "committed before the checkpoint");
  // Staged but uncommitted while the checkpoint runs: must not be copied.
  RowLock pending(*store_, internal::kUserKv, "pending");
  ASSERT_TRUE(pending.held());
  ASSERT_TRUE(
      pending.txn()
          ->Put(FamilyOf(*store_, internal::kUserKv), "pending", "uncommitted")
          .ok());

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Overwrites and deletes move counts and reclaim objects meanwhile.
      const std::string key = "key" + std::to_string(i % 50);
      const rocksdb::Status s =
          i % 7 == 0 ? store_->Delete(key)
                     : store_->Put(key, "value " + std::to_string(i % 13));
      EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
      ++writes;
    }
  });
  while (writes < 200) std::this_thread::yield();
  const rocksdb::Status s = store_->Checkpoint(dir_.Sub("copy"));
  stop = true;
  writer.join();
  ASSERT_TRUE(s.ok()) << s.ToString();
  pending.Release();

  auto copy = OpenStore(dir_.Sub("copy"), env_.options);
  VerifyReport report;
  ASSERT_TRUE(copy->Verify(/*deep=*/true, &report).ok());
  EXPECT_TRUE(report.ok()) << report.problems.front().kind;
  EXPECT_EQ(0u, report.dangling_keys);
  EXPECT_GE(report.keys_checked, 1u);
  EXPECT_EQ("committed before the checkpoint", GetString(*copy, "before"));
  EXPECT_EQ("NOT_FOUND", GetString(*copy, "pending"));
  EXPECT_EQ(std::vector<std::string>{}, CheckConsistency(*copy));
}

TEST_F(CheckpointTest, RefusesAnExistingDirectoryAndAClosedStore) {
  Store never_opened{Options()};
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.Checkpoint(dir_.Sub("copy")).ToString());
  Open();
  ASSERT_TRUE(store_->Checkpoint(dir_.Sub("copy")).ok());
  EXPECT_EQ(
      "Invalid argument: checkpoint directory exists: " + dir_.Sub("copy"),
      store_->Checkpoint(dir_.Sub("copy")).ToString());
  EXPECT_TRUE(store_->Checkpoint("").IsInvalidArgument());
}

}  // namespace
}  // namespace vantorel::test
