// The tracked byte total moves only with committed transactions: attempts
// that fail or are retried, however many, leave no trace in it.

#include "cache/tracked_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/consistency.h"
#include "support/row_lock.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "vantorel/store.h"
#include "vantorel/write_batch.h"

namespace vantorel::test {
namespace {

TEST(SubtractFlooredTest, StopsAtZero) {
  std::atomic<uint64_t> total{10};
  internal::SubtractFloored(&total, 4);
  EXPECT_EQ(6u, total);
  internal::SubtractFloored(&total, 7);
  EXPECT_EQ(0u, total);
}

TEST(TrackedBytesChangeTest, CountsCreationsAtOnceAndReclamationsAtCommit) {
  std::atomic<uint64_t> total{100};
  {
    internal::TrackedBytesChange abandoned(&total);
    abandoned.Created(30);
    abandoned.Reclaimed(50);
    EXPECT_EQ(130u, total);
  }
  EXPECT_EQ(100u, total);
  internal::TrackedBytesChange committed(&total);
  committed.Created(30);
  committed.Reclaimed(50);
  committed.Commit();
  committed.Commit();
  EXPECT_EQ(80u, total);
}

// Runs `action` on the first call of counter `name`: a hook at a known point
// of an operation (a retry is counted before its backoff).
class OnFirstCounter : public MetricsSink {
 public:
  OnFirstCounter(std::string name, std::function<void()> action)
      : name_(std::move(name)), action_(std::move(action)) {}
  void Counter(std::string_view name, int64_t) override {
    if (name == name_ && action_) std::exchange(action_, nullptr)();
  }
  void Histogram(std::string_view, int64_t) override {}

 private:
  const std::string name_;
  std::function<void()> action_;
};

enum class Operation { kPut, kWrite };

struct RetryCase {
  const char* name;
  Operation operation;
  bool released_after_first_attempt;
};

// Keys "a" and "b" name objects of their own; "b"'s has the highest id, so
// that a batch reaches it last. The test holds one of b's records, so that
// every attempt of the operation stages an object's creation and, for the
// batch, another's reclamation, then fails on that lock: the total must
// come out equal to a recount whether the operation then succeeds or runs
// out of attempts.
class TrackedBytesRetryTest : public testing::TestWithParam<RetryCase> {
 protected:
  const std::string kFresh = std::string(100, 'f');

  void SetUp() override {
    options_.lock_timeout_ms = 10;
    options_.max_retries = 3;
    options_.retry_base_delay_us = 100;
    const RetryCase& c = GetParam();
    options_.metrics_sink = std::make_shared<OnFirstCounter>(
        c.operation == Operation::kPut ? "vantorel.put.retry_total"
                                       : "vantorel.write.retry_total",
        [this] {
          if (GetParam().released_after_first_attempt) lock_->Release();
        });
    store_ = OpenStore(dir_.Sub("db"), options_);
    ASSERT_TRUE(store_->Put("a", "old a").ok());
    ASSERT_TRUE(store_->Put("b", "old b, longer").ok());
    MoveObject(*store_, ObjectIdOf(*store_, "b"), std::string(16, '\xff'));
  }

  rocksdb::Status RunOperation() {
    if (GetParam().operation == Operation::kPut) {
      // Put stages the creation, then waits for b's old count.
      lock_.emplace(*store_, internal::kRefcount, std::string(16, '\xff'));
      return store_->Put("b", kFresh);
    }
    // The batch stages a's new object and the reclamation of a's old one,
    // then waits for the metadata of b's, to reclaim it.
    lock_.emplace(*store_, internal::kObjectMeta, std::string(16, '\xff'));
    WriteBatch batch;
    batch.Put("a", kFresh);
    batch.Delete("b");
    return store_->Write(batch);
  }

  ScratchDir dir_;
  Options options_;
  std::unique_ptr<Store> store_;
  std::optional<RowLock> lock_;
};

TEST_P(TrackedBytesRetryTest, RetriedAttemptsLeaveTheTotalEqualToARecount) {
  const rocksdb::Status s = RunOperation();
  ASSERT_TRUE(lock_->held());
  EXPECT_EQ(GetParam().released_after_first_attempt, s.ok()) << s.ToString();
  lock_.reset();
  const uint64_t tracked = store_->GetTotalStoreBytes();
  uint64_t recounted = 0;
  ASSERT_TRUE(store_->RecountBytes(&recounted).ok());
  EXPECT_EQ(recounted, tracked);
  EXPECT_EQ(std::vector<std::string>{}, CheckConsistency(*store_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrackedBytesRetryTest,
    testing::Values(RetryCase{"PutSucceedsOnRetry", Operation::kPut, true},
                    RetryCase{"PutRunsOutOfAttempts", Operation::kPut, false},
                    RetryCase{"WriteSucceedsOnRetry", Operation::kWrite, true},
                    RetryCase{"WriteRunsOutOfAttempts", Operation::kWrite,
                              false}),
    [](const testing::TestParamInfo<RetryCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace vantorel::test
