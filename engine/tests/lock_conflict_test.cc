// Lock conflicts are retried: a transaction held open by the test keeps a
// row locked while Put or Delete runs against it.

#include <gtest/gtest.h>

#include <thread>

#include "format.h"
#include "sha256.h"
#include "support/consistency.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "transaction.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

enum class Op { kPut, kDelete };

struct ConflictCase {
  const char* name;
  Op op;
  internal::ColumnFamily locked_family;
  std::string event;
};

class LockConflictTest : public testing::TestWithParam<ConflictCase> {
 protected:
  void SetUp() override {
    inst_.options.lock_timeout_ms = 10;
    inst_.options.max_retries = 3;
    inst_.options.retry_base_delay_us = 100;
    store_ = test::OpenStore(dir_.Sub("db"), inst_.options);
    ASSERT_TRUE(store_->Put("existing", "value").ok());
    ASSERT_TRUE(store_->Put("victim", "old").ok());
    inst_.metrics->Clear();
    inst_.tracer->Clear();
  }

  // The row the operation under test needs first in `family`.
  std::string RowFor(internal::ColumnFamily family) {
    switch (family) {
      case internal::kUserKv:
        return "victim";
      case internal::kDedupIndex: {
        std::string digest;
        EXPECT_TRUE(internal::Sha256("value", &digest).ok());
        return digest;
      }
      case internal::kObjectStore:
        // The value "victim" alone refers to, reclaimed by either op.
        return test::ObjectIdOf(*store_, "victim");
      default:
        return test::ObjectIdOf(*store_, "existing");
    }
  }

  std::unique_ptr<rocksdb::Transaction> HoldLock(
      internal::ColumnFamily family) {
    auto holder = internal::BeginStoreTransaction(test::DbOf(*store_), 1000);
    std::string ignored;
    holder
        ->GetForUpdate(rocksdb::ReadOptions(), test::FamilyOf(*store_, family),
                       RowFor(family), &ignored)
        .PermitUncheckedError();
    return holder;
  }

  rocksdb::Status RunOp(Op op) {
    return op == Op::kPut ? store_->Put("victim", "value")
                          : store_->Delete("victim");
  }

  test::ScratchDir dir_;
  test::Instrumented inst_;
  std::unique_ptr<Store> store_;
};

TEST_P(LockConflictTest, RetriesUntilAttemptsRunOut) {
  const ConflictCase& c = GetParam();
  auto holder = HoldLock(c.locked_family);
  rocksdb::Status s = RunOp(c.op);
  const std::string op_name = c.op == Op::kPut ? "put" : "delete";
  EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
  EXPECT_EQ(c.op == Op::kPut ? "Put exceeded max_retries"
                             : "Delete exceeded max_retries",
            std::string(s.getState()));
  EXPECT_EQ(
      3, inst_.metrics->CounterTotal("vantorel." + op_name + ".retry_total"));
  EXPECT_EQ(std::vector<std::string>(3, "event " + c.event),
            inst_.tracer->LinesOfKind("event"));
  holder.reset();
  EXPECT_EQ("old", test::GetString(*store_, "victim"));
}

TEST_P(LockConflictTest, SucceedsOnceTheLockIsReleased) {
  const ConflictCase& c = GetParam();
  inst_.options.max_retries = 50;
  store_.reset();
  store_ = test::OpenStore(dir_.Sub("db"), inst_.options);
  auto holder = HoldLock(c.locked_family);
  std::thread releaser([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    holder.reset();
  });
  rocksdb::Status s = RunOp(c.op);
  releaser.join();
  EXPECT_TRUE(s.ok()) << s.ToString();
  EXPECT_TRUE(test::CheckConsistency(*store_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    RetryPoints, LockConflictTest,
    testing::Values(ConflictCase{"PutUserKey", Op::kPut, internal::kUserKv,
                                 "retry.user_key_lock"},
                    ConflictCase{"PutDigest", Op::kPut, internal::kDedupIndex,
                                 "retry.dedup_lock"},
                    ConflictCase{"PutSharedCount", Op::kPut,
                                 internal::kRefcount, "retry.refcount_lock"},
                    ConflictCase{"DeleteUserKey", Op::kDelete,
                                 internal::kUserKv, "retry.user_key_lock"},
                    ConflictCase{"DeleteReclaimedValue", Op::kDelete,
                                 internal::kObjectStore,
                                 "retry.object_lock"}),
    [](const testing::TestParamInfo<ConflictCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace vantorel
