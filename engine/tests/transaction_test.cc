/*
 * Pins down the delay between attempts, the loop that reruns a transaction body, the codes that
 * count as retryable, and the savepoint helper. The delay tests pass the random draw in as an
 * argument, so the expected delays are exact. The loop tests run RunWithRetries on an open store
 * with lambdas that return chosen outcomes, then compare the final status with the stats, metrics
 * and trace events. The body has a say in retrying: a failure passed through AtRetryPoint can be
 * retried, while the same code in a plain AttemptOutcome ends the loop.
 */
#include "txn/transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/store_peek.h"
#include "support/test_util.h"

namespace vantorel::internal {
namespace {

using Status = rocksdb::Status;

constexpr uint64_t kMidDraw = uint64_t{1} << 63;  // unit value 0.5

Options BackoffOptions(uint64_t base, uint64_t cap, double jitter) {
  Options options;
  options.retry_base_delay_us = base;
  options.retry_max_delay_us = cap;
  options.retry_jitter_factor = jitter;
  return options;
}

TEST(BackoffDelayTest, DoublesFromTheBaseUpToTheCap) {
  // Jitter 0 makes the draw irrelevant. Attempt 6 gives 1000 * 64 = 64000; attempt 7 would give
  // 128000 and is cut to the cap of 100000.
  const Options options = BackoffOptions(1000, 100000, 0.0);
  const uint64_t expected[] = {1000,  2000,  4000,   8000,  16000,
                               32000, 64000, 100000, 100000};
  for (uint32_t attempt = 0; attempt < std::size(expected); ++attempt) {
    EXPECT_EQ(expected[attempt], BackoffDelayMicros(options, attempt, 12345))
        << "attempt " << attempt;
  }
  // Shifts past 64 bits saturate at the cap.
  EXPECT_EQ(100000u, BackoffDelayMicros(options, 60, 0));
  EXPECT_EQ(100000u, BackoffDelayMicros(options, 200, 0));
}

TEST(BackoffDelayTest, EdgeSettings) {
  struct Case {
    const char* name;
    Options options;
    uint32_t attempt;
    uint64_t draw;
    uint64_t expected;
  };
  // The expected values follow delay * (1 - jitter / 2 + jitter * unit), with unit running from 0
  // to 1. For 1000 and jitter 0.5 that is 750 at the lowest draw, 1000 in the middle and 1250 at
  // the top. Jitter 5 at the lowest draw gives a factor of -1.5, which must become 0 and not wrap
  // around as an unsigned number.
  const Case cases[] = {
      {"base 0 never sleeps", BackoffOptions(0, 100000, 0.5), 70, kMidDraw, 0},
      {"cap below base", BackoffOptions(1000, 300, 0.0), 0, 0, 300},
      {"lowest draw", BackoffOptions(1000, 100000, 0.5), 0, 0, 750},
      {"middle draw", BackoffOptions(1000, 100000, 0.5), 0, kMidDraw, 1000},
      // The draw is clamped below 1, but the factor still rounds to hi.
      {"highest draw", BackoffOptions(1000, 100000, 0.5), 0, UINT64_MAX, 1250},
      {"jitter above 2 floors at 0", BackoffOptions(1000, 100000, 5.0), 0, 0,
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, BackoffDelayMicros(c.options, c.attempt, c.draw))
        << c.name;
  }
}

class RetryLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    // A base of 10 microseconds keeps the backoffs of these tests short.
    inst_.options.retry_base_delay_us = 10;
    inst_.options.max_retries = 4;
    store_ = test::OpenStore(dir_.Sub("db"), inst_.options);
  }

  Status RunLoop(const AttemptBody& body, TxnStats* stats) {
    OperationTrace trace(inst_.options, kPutNames, "key");
    // The loop gets the fixture's current options, so a test can change max_retries after SetUp
    // has opened the store.
    return RunWithRetries(
        test::DatabaseOf(*store_), inst_.options,
        {"vantorel.put.retry_total", "Put exceeded max_retries"}, trace, body,
        stats);
  }

  // Members are destroyed in reverse order: the store goes first, while the clock its options
  // point to and its directory still exist.
  test::ScratchDir dir_;
  test::Instrumented inst_;
  std::unique_ptr<Store> store_;
};

TEST_F(RetryLoopTest, ExhaustedAttemptsTimeOutAfterOneBackoffEach) {
  int calls = 0;
  TxnStats stats;
  Status s = RunLoop(
      [&](internal::Transaction*, int32_t* writes) {
        ++calls;
        *writes = 3;
        return AtRetryPoint(Status::Busy(), "retry.commit");
      },
      &stats);
  EXPECT_TRUE(s.IsTimedOut());
  EXPECT_EQ("Put exceeded max_retries", std::string(s.getState()));
  // max_retries counts all attempts, the first included: 4 means four calls, not five.
  EXPECT_EQ(4, calls);
  EXPECT_EQ(4, stats.attempts);
  // Each attempt reports 3 writes and the result is 3, not 12: the count is that of one attempt,
  // not a sum.
  EXPECT_EQ(3, stats.write_count);
  EXPECT_GT(stats.wait_us, 0);
  EXPECT_EQ(4, inst_.metrics->CounterTotal("vantorel.put.retry_total"));
  // Four samples for four attempts: the last failure is also followed by a backoff before the loop
  // gives up.
  EXPECT_EQ(4u, inst_.metrics->Samples("vantorel.txn.backoff_us").size());
  EXPECT_EQ(4u, inst_.tracer->LinesOfKind("event").size());
}

TEST_F(RetryLoopTest, NoAttemptWhenRetriesAreNotPositive) {
  // Zero and negative limits behave alike: the body never runs and the result is the same time-out
  // as after running out of attempts.
  for (int32_t max_retries : {0, -3}) {
    inst_.options.max_retries = max_retries;
    TxnStats stats;
    Status s = RunLoop(
        [](internal::Transaction*, int32_t*) {
          ADD_FAILURE() << "no attempt expected";
          return AttemptOutcome{};
        },
        &stats);
    EXPECT_TRUE(s.IsTimedOut());
    EXPECT_EQ(0, stats.attempts);
  }
  EXPECT_TRUE(inst_.metrics->Samples("vantorel.txn.backoff_us").empty());
}

TEST_F(RetryLoopTest, StatusOutsideARetryPointIsFinal) {
  int calls = 0;
  TxnStats stats;
  Status s = RunLoop(
      [&](internal::Transaction*, int32_t*) {
        ++calls;
        // Busy is a retryable code, but without AtRetryPoint it comes back unchanged after one
        // call.
        return AttemptOutcome{Status::Busy(), {}};
      },
      &stats);
  EXPECT_TRUE(s.IsBusy());
  EXPECT_EQ(1, calls);
  EXPECT_EQ(0, inst_.metrics->CounterTotal("vantorel.put.retry_total"));
}

TEST_F(RetryLoopTest, SucceedsAfterARetryAndAccountsTheWait) {
  int calls = 0;
  TxnStats stats;
  Status s = RunLoop(
      [&](internal::Transaction* txn, int32_t*) {
        // The first attempt gives up before committing; the second commits for real. Only
        // "retry.x" may appear as an event, since a retry point passed with success records
        // nothing.
        if (++calls == 1) return AtRetryPoint(Status::TimedOut(), "retry.x");
        return AtRetryPoint(txn->Commit(), "retry.commit");
      },
      &stats);
  EXPECT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(2, stats.attempts);
  EXPECT_GT(stats.wait_us, 0);
  EXPECT_EQ((std::vector<std::string>{"event retry.x"}),
            inst_.tracer->LinesOfKind("event"));
}

TEST(RetryableTest, OnlyLockConflictCodesAreRetried) {
  EXPECT_TRUE(IsRetryable(Status::TimedOut()));
  // Both of the lock table's time-outs: a held row, its stripe's mutex.
  EXPECT_TRUE(IsRetryable(Status::TimedOut(Status::SubCode::kLockTimeout)));
  EXPECT_TRUE(IsRetryable(Status::TimedOut(Status::SubCode::kMutexTimeout)));
  EXPECT_TRUE(IsRetryable(Status::Aborted()));
  EXPECT_TRUE(IsRetryable(Status::Busy()));
  EXPECT_TRUE(IsRetryable(Status::TryAgain()));
  EXPECT_FALSE(IsRetryable(Status::OK()));
  EXPECT_FALSE(IsRetryable(Status::NotFound()));
  EXPECT_FALSE(IsRetryable(Status::Corruption()));
  EXPECT_FALSE(IsRetryable(Status::IOError()));
}

// What StageUnderSavePoint keeps, and that a stage rolled back releases
// the locks it took: a writer can take them at once, while the kept
// stage's lock stays held.
TEST_F(RetryLoopTest, AStageRolledBackToItsSavePointReleasesItsLocks) {
  Database& db = test::DatabaseOf(*store_);
  // GetForUpdate locks a key even when it does not exist. These keys are never written, so
  // NotFound also means that the lock was obtained.
  auto lock = [](internal::Transaction* txn, const char* key) {
    std::string ignored;
    const Status s = txn->GetForUpdate(Family::kUserKv, key, &ignored);
    return s.ok() || s.IsNotFound();
  };
  std::unique_ptr<internal::Transaction> maintenance = db.BeginTransaction(0);
  EXPECT_TRUE(StageUnderSavePoint(maintenance.get(), [&] {
    return lock(maintenance.get(), "kept");
  }));
  // The callback's result decides: true keeps the stage, false rolls it back to its savepoint, and
  // the helper returns the same answer.
  EXPECT_FALSE(StageUnderSavePoint(maintenance.get(), [&] {
    lock(maintenance.get(), "left");
    return false;
  }));
  // The maintenance transaction is still open here, so if the writer gets "left", the savepoint
  // rollback released it and not the end of the transaction.
  std::unique_ptr<internal::Transaction> writer = db.BeginTransaction(0);
  EXPECT_TRUE(lock(writer.get(), "left"));
  EXPECT_FALSE(lock(writer.get(), "kept"));
}

}  // namespace
}  // namespace vantorel::internal
