// ExpireKeys as maintenance: it passes over a key another writer holds
// instead of waiting for it, and removes a chunk of keys per transaction
// with every record, count and cache kept true.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "codec/format.h"
#include "support/backends.h"
#include "support/row_lock.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel::test {
namespace {

// The lifetime is measured on the test's clock: tests here use 10 seconds and advance the clock by
// 11, which puts the keys past their expiry without sleeping.
PutOptions Ttl(int seconds) {
  PutOptions options;
  options.ttl = std::chrono::seconds(seconds);
  return options;
}

// A maintenance call that removes expired keys, and how many it reports.
struct ExpiringCall {
  const char* name;
  // Returns the number of keys removed, not objects, so that the different calls can be held to
  // the same expectations.
  std::function<uint64_t(Store*)> run;
};

// Runs each maintenance call on each backend, as they must all treat a locked key alike.
class PassOverTest
    : public test::OnEachBackendWith<test::StoreTest, ExpiringCall> {};

TEST_P(PassOverTest, LeavesAKeyAnotherWriterHoldsWithoutWaitingForIt) {
  env_.options.lock_timeout_ms = 10;
  Open();
  ASSERT_TRUE(store_->Put("held", "v1", Ttl(10)).ok());
  ASSERT_TRUE(store_->Put("free", "v2", Ttl(10)).ok());
  env_.clock.AdvanceSeconds(11);
  // Drops what the two Puts recorded, so the retry and backoff checks cover only the maintenance
  // call.
  env_.metrics->Clear();
  {
    RowLock writer(*store_, internal::kUserKv, "held");
    ASSERT_TRUE(writer.held());
    // Two keys have expired but only "free" can be locked, so exactly one is removed. Counting
    // lock waits shows that "held" was passed over at once, which the count of removed keys alone
    // could not tell from a wait that timed out.
    EXPECT_EQ(0u, LockWaitsDuring(
                      [&] { EXPECT_EQ(1u, TestCase().run(store_.get())); }));
    // Not one wait retried, nor backed off from.
    EXPECT_EQ(0,
              env_.metrics->CounterTotal("vantorel.expire_key.retry_total"));
    EXPECT_TRUE(env_.metrics->Samples("vantorel.txn.backoff_us").empty());
    EXPECT_EQ("", ObjectIdOf(*store_, "free"));
    EXPECT_NE("", ObjectIdOf(*store_, "held"));
  }
  // The writer's lock ended with the block above. The key passed over must still be found by a
  // later call, or it would stay in the store for good.
  EXPECT_EQ(1u, TestCase().run(store_.get()));
  EXPECT_EQ("", ObjectIdOf(*store_, "held"));
  EXPECT_TRUE(Problems().empty());
}

uint64_t RunExpireKeys(Store* store) {
  uint64_t removed = 0;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_TRUE(store->ExpireKeys(&removed).ok());
  return removed;
}

uint64_t RunSweep(Store* store) {
  uint64_t objects = 0;
  // Sweep reports objects and keys separately; only the keys are compared here.
  uint64_t keys = 0;
  EXPECT_TRUE(store->Sweep(&objects, &keys).ok());
  return keys;
}

uint64_t RunSweepKeys(Store* store) {
  uint64_t removed = 0;
  EXPECT_TRUE(store->SweepKeys(&removed).ok());
  return removed;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PassOverTest,
    test::EachBackendWith(testing::Values(ExpiringCall{"ExpireKeys", RunExpireKeys},
                    ExpiringCall{"Sweep", RunSweep},
                    ExpiringCall{"SweepKeys", RunSweepKeys})),
    test::CaseOnBackendName<ExpiringCall>(
    [](const testing::TestParamInfo<ExpiringCall>& info) {
      return std::string(info.param.name);
    }));

// With and without garbage collection.
class ChunkTest
    : public test::OnEachBackendWith<test::StoreTest, bool> {};

TEST_P(ChunkTest, RemovesAChunkOfKeysPerCommitKeepingEveryRecordTrue) {
  // The case's parameter is whether garbage collection is on.
  env_.options.enable_gc = TestCase();
  Open();
  // 300 expiring keys over 100 contents, three keys each, and the contents
  // 0 to 9 also held by keys that do not expire.
  constexpr int kKeys = 300;
  for (int i = 0; i < kKeys; ++i) {
    // Keys 100 apart share a content: k3, k103 and k203 all hold "content-3". A chunk of 256 keys
    // over 100 contents must therefore lower some counts more than once in the same transaction.
    const std::string value = "content-" + std::to_string(i % 100);
    ASSERT_TRUE(store_->Put("k" + std::to_string(i), value, Ttl(10)).ok());
  }
  for (int i = 0; i < 10; ++i) {
    Put("kept" + std::to_string(i), "content-" + std::to_string(i));
  }
  // Contents 0 to 9 all have one-digit numbers and the same length of 9 bytes, so 90 bytes remain.
  const uint64_t kept_bytes = 10 * std::string("content-0").size();
  env_.clock.AdvanceSeconds(11);
  env_.metrics->Clear();

  uint64_t removed = 0;
  ASSERT_TRUE(store_->ExpireKeys(&removed).ok());
  EXPECT_EQ(static_cast<uint64_t>(kKeys), removed);
  // Chunks of 256 keys: two commits.
  EXPECT_EQ(2u, env_.metrics->Samples("vantorel.expire_key.commit_us").size());
  // Calls and successes are counted per key, 300 of each, although the keys share two commits.
  EXPECT_EQ(kKeys, env_.metrics->CounterTotal("vantorel.expire_key.calls"));
  EXPECT_EQ(kKeys, env_.metrics->CounterTotal("vantorel.expire_key.ok_total"));
  // Samples nine keys, from k0 to k296. Neither a value nor an expiry may be left, which also
  // shows that the expiry cache does not answer for a removed key.
  for (int i = 0; i < kKeys; i += 37) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ("NOT_FOUND", GetString(*store_, key));
    uint64_t expire_at_us = 0;
    EXPECT_TRUE(store_->GetExpiry(key, &expire_at_us).IsNotFound());
  }
  EXPECT_EQ("content-3", GetString(*store_, "kept3"));
  EXPECT_EQ(10u, FamilySize(*store_, internal::kUserKv));
  EXPECT_TRUE(Problems().empty());
  VerifyReport report;
  ASSERT_TRUE(store_->Verify(true, &report).ok());
  EXPECT_TRUE(report.problem_counts.empty());
  if (TestCase()) {
    // Each content loses three references. Contents 0 to 9 keep one through the "kept" keys, so 10
    // objects stay and the other 90 are reclaimed, each counted once even when several of its keys
    // fell in one chunk.
    EXPECT_EQ(10u, FamilySize(*store_, internal::kObjectStore));
    EXPECT_EQ(kept_bytes, store_->GetTotalStoreBytes());
    EXPECT_EQ(90, env_.metrics->CounterTotal(
                      "vantorel.gc.deleted_objects_total"));
  } else {
    // Without collection all 100 objects stay, 90 of them with no key left, and the checks above
    // must still find no problem.
    EXPECT_EQ(100u, FamilySize(*store_, internal::kObjectStore));
  }
}

INSTANTIATE_TEST_SUITE_P(Gc, ChunkTest, test::EachBackendWith(testing::Bool()),
                         test::CaseOnBackendName<bool>(
    [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "On" : "Off";
                         }));

}  // namespace
}  // namespace vantorel::test
