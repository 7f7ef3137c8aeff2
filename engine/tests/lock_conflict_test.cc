// Lock conflicts are retried: a transaction held open by the test keeps a
// row locked while a write runs against it, at a locking read or at one of
// the write steps that lock their records as they stage them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "codec/format.h"
#include "codec/sha256.h"
#include "state/store_state.h"
#include "support/backends.h"
#include "support/consistency.h"
#include "support/row_lock.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "txn/transaction.h"
#include "vantorel/store.h"
#include "vantorel/write_batch.h"

namespace vantorel {
namespace {

enum class Op { kPut, kDelete };

struct ConflictCase {
  const char* name;
  Op op;
  internal::ColumnFamily locked_family;
  std::string event;
};

class LockConflictFixture : public testing::Test {
 protected:
  virtual test::Backend backend() const { return test::Backend::kRocksDb; }

  void SetUp() override {
    inst_.options.lock_timeout_ms = 10;
    inst_.options.max_retries = 3;
    inst_.options.retry_base_delay_us = 100;
    location_ = test::NewLocation(backend(), dir_, "db");
    store_ = test::OpenStore(location_, inst_.options);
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

  std::unique_ptr<internal::Transaction> HoldLock(
      internal::ColumnFamily family) {
    auto holder = test::DatabaseOf(*store_).BeginTransaction(1000);
    std::string ignored;
    holder->GetForUpdate(test::RoleOf(family), RowFor(family), &ignored)
        .PermitUncheckedError();
    return holder;
  }

  rocksdb::Status RunOp(Op op) {
    return op == Op::kPut ? store_->Put("victim", "value")
                          : store_->Delete("victim");
  }

  test::ScratchDir dir_;
  std::string location_;
  test::Instrumented inst_;
  std::unique_ptr<Store> store_;
};

class LockConflictTest
    : public test::OnEachBackendWith<LockConflictFixture, ConflictCase> {};

TEST_P(LockConflictTest, RetriesUntilAttemptsRunOut) {
  const ConflictCase& c = TestCase();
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
  const ConflictCase& c = TestCase();
  inst_.options.max_retries = 50;
  store_.reset();
  store_ = test::OpenStore(location_, inst_.options);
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
    test::EachBackendWith(testing::Values(ConflictCase{"PutUserKey", Op::kPut, internal::kUserKv,
                                 "retry.user_key_lock"},
                    ConflictCase{"PutDigest", Op::kPut, internal::kDedupIndex,
                                 "retry.dedup_lock"},
                    ConflictCase{"PutSharedCount", Op::kPut,
                                 internal::kRefcount, "retry.refcount_lock"},
                    ConflictCase{"DeleteUserKey", Op::kDelete,
                                 internal::kUserKv, "retry.user_key_lock"},
                    ConflictCase{"DeleteReclaimedValue", Op::kDelete,
                                 internal::kObjectStore,
                                 "retry.object_lock"})),
    test::CaseOnBackendName<ConflictCase>(
        [](const testing::TestParamInfo<ConflictCase>& info) {
          return std::string(info.param.name);
        }));

// Write steps that lock the record they stage, without a locking read of
// it first: the expiry records of a key, written under the key's lock. The
// test holds the record's lock, so with no lock wait the step meets it at
// once, as it meets the lock table's mutex under load.
struct WriteStepCase {
  const char* name;
  const char* op;  // its metric area and its name in the exhaustion message
  // The record the test holds: in the records (true) or the index family.
  bool hold_record;
  std::string key;
  std::function<rocksdb::Status(Store*)> write;
};

PutOptions Ttl(int seconds) {
  PutOptions options;
  options.ttl = std::chrono::seconds(seconds);
  return options;
}

class WriteStepConflictFixture : public testing::Test {
 protected:
  virtual test::Backend backend() const { return test::Backend::kRocksDb; }

  void SetUp() override {
    inst_.options.lock_timeout_ms = 0;
    inst_.options.max_retries = 3;
    inst_.options.retry_base_delay_us = 100;
    store_ = test::OpenStore(test::NewLocation(backend(), dir_, "db"),
                             inst_.options);
    ASSERT_TRUE(store_->Put("victim", "old", Ttl(100)).ok());
    expire_at_us_ = inst_.clock.WallClockMicros() + 100'000'000;
    inst_.metrics->Clear();
    inst_.tracer->Clear();
  }

  test::RowLock Hold(const WriteStepCase& c) {
    if (c.hold_record) {
      return test::RowLock(*store_, internal::Family::kKeyExpiry, c.key);
    }
    return test::RowLock(*store_, internal::Family::kExpiryIndex,
                         internal::MakeExpiryIndexKey(expire_at_us_, c.key));
  }

  test::ScratchDir dir_;
  test::Instrumented inst_;
  std::unique_ptr<Store> store_;
  uint64_t expire_at_us_ = 0;
};

class WriteStepConflictTest
    : public test::OnEachBackendWith<WriteStepConflictFixture, WriteStepCase> {
};

TEST_P(WriteStepConflictTest, RetriesUntilAttemptsRunOut) {
  const WriteStepCase& c = TestCase();
  {
    test::RowLock held = Hold(c);
    ASSERT_TRUE(held.held());
    const rocksdb::Status s = c.write(store_.get());
    EXPECT_EQ("Operation timed out: " + std::string(c.op) +
                  " exceeded max_retries",
              s.ToString());
    std::string area = c.op;
    area[0] = static_cast<char>(std::tolower(area[0]));
    EXPECT_EQ(3, inst_.metrics->CounterTotal("vantorel." + area +
                                             ".retry_total"));
    EXPECT_EQ(std::vector<std::string>(3, "event retry.user_key_lock"),
              inst_.tracer->LinesOfKind("event"));
  }
  EXPECT_TRUE(c.write(store_.get()).ok());
  EXPECT_TRUE(test::CheckConsistency(*store_).empty());
}

// On RocksDB only: its lock table has an untracked write take its row's
// lock, where PostgreSQL's untracked writes take none (the key's lock
// orders every writer of these records).
INSTANTIATE_TEST_SUITE_P(
    ExpiryRecords, WriteStepConflictTest,
    testing::Combine(testing::Values(test::Backend::kRocksDb),
                     testing::Values(
        WriteStepCase{"PutRecord", "Put", true, "victim",
                      [](Store* store) {
                        return store->Put("victim", "value", Ttl(50));
                      }},
        WriteStepCase{"PutIndexEntryRemoval", "Put", false, "victim",
                      [](Store* store) {
                        return store->Put("victim", "value");
                      }},
        WriteStepCase{"AddRecord", "Add", true, "fresh",
                      [](Store* store) {
                        bool added = false;
                        return store->Add("fresh", "value", Ttl(50), &added);
                      }},
        WriteStepCase{"DeleteRecord", "Delete", true, "victim",
                      [](Store* store) { return store->Delete("victim"); }},
        WriteStepCase{"TakeRecord", "Take", true, "victim",
                      [](Store* store) {
                        std::string value;
                        return store->Take("victim", &value);
                      }},
        WriteStepCase{"WriteRecord", "Write", true, "victim",
                      [](Store* store) {
                        WriteBatch batch;
                        batch.Put("victim", "value", Ttl(50));
                        return store->Write(batch);
                      }},
        WriteStepCase{"TouchRecord", "Touch", true, "victim",
                      [](Store* store) {
                        return store->Touch("victim", Ttl(50));
                      }})),
    test::CaseOnBackendName<WriteStepCase>(
        [](const testing::TestParamInfo<WriteStepCase>& info) {
          return std::string(info.param.name);
        }));


// Options at their extremes, each without a lock wait, against a held lock:
// every call still ends in its own exhaustion message, never in the
// database's time-out, and leaves the store sound.
struct ExtremeCase {
  const char* name;
  std::function<void(Options*)> set;
};

class ExtremeOptionsTest : public testing::TestWithParam<ExtremeCase> {};

TEST_P(ExtremeOptionsTest, HeldLocksEndInExhaustedRetries) {
  test::ScratchDir dir;
  test::Instrumented inst;
  inst.options.lock_timeout_ms = 0;
  inst.options.retry_base_delay_us = 100;
  inst.options.retry_max_delay_us = 1000;
  GetParam().set(&inst.options);
  const bool writes = inst.options.max_retries > 0;
  std::unique_ptr<Store> store = test::OpenStore(dir.Sub("db"), inst.options);
  // The expiry families, for the record to hold (with no attempt at all,
  // nothing is written, and nothing needs holding).
  ASSERT_EQ(writes, store->Put("victim", "old", Ttl(100)).ok());
  {
    std::optional<test::RowLock> held;
    if (writes) {
      held.emplace(*store, internal::Family::kKeyExpiry,
                   "victim");
      ASSERT_TRUE(held->held());
    }
    EXPECT_EQ("Operation timed out: Put exceeded max_retries",
              store->Put("victim", "value", Ttl(50)).ToString());
    EXPECT_EQ("Operation timed out: Delete exceeded max_retries",
              store->Delete("victim").ToString());
  }
  EXPECT_EQ(writes, store->Put("victim", "value", Ttl(50)).ok());
  EXPECT_EQ(writes ? "value" : "NOT_FOUND", test::GetString(*store, "victim"));
  EXPECT_TRUE(test::CheckConsistency(*store).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Options, ExtremeOptionsTest,
    testing::Values(
        ExtremeCase{"NoLockWait", [](Options*) {}},
        // Jitter factors drawn from [-1.5, 3.5).
        ExtremeCase{"Jitter5", [](Options* o) { o->retry_jitter_factor = 5; }},
        ExtremeCase{"NegativeRetries", [](Options* o) { o->max_retries = -1; }},
        ExtremeCase{"NoCacheNoBloom",
                    [](Options* o) {
                      o->block_cache_bytes = 0;
                      o->bloom_bits_per_key = 0;
                    }},
        ExtremeCase{"NegativeBloom",
                    [](Options* o) { o->bloom_bits_per_key = -5; }}),
    [](const testing::TestParamInfo<ExtremeCase>& info) {
      return std::string(info.param.name);
    });


}  // namespace
}  // namespace vantorel
