// Recounting the tracked byte total after reopen, and the size limit that
// evicts down to a fraction of max_store_bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/backends.h"
#include "support/store_fixture.h"
#include "support/test_util.h"
#include "util/sync_point.h"
#include "vantorel/store.h"
#include "vantorel/write_batch.h"

namespace vantorel::test {
namespace {

class SizeLimitFixture : public StoreTest {
 protected:
  SizeLimitFixture() { env_.options.trace_sink.reset(); }

  // Ten distinct 100-byte objects, one of them under two keys.
  void PutTenObjects() {
    for (char tag = 'a'; tag < 'k'; ++tag) {
      Put(std::string(1, tag), std::string(100, tag));
      env_.clock.AdvanceSeconds(1);
    }
    Put("a-again", std::string(100, 'a'));
  }
};

using SizeLimitTest = test::OnEachBackend<SizeLimitFixture>;

TEST_F(SizeLimitFixture, RecountAfterReopenLetsEvictionWork) {
  Open();
  PutTenObjects();
  Open();
  ASSERT_EQ(0u, store_->GetTotalStoreBytes());
  uint64_t total = 0;
  ASSERT_TRUE(store_->RecountBytes(&total).ok());
  EXPECT_EQ(1000u, total);
  EXPECT_EQ(1000u, store_->GetTotalStoreBytes());

  uint64_t evicted = 0;
  ASSERT_TRUE(store_->EvictLRU(500, &evicted).ok());
  EXPECT_EQ(5u, evicted);
  EXPECT_EQ(500u, store_->GetTotalStoreBytes());
  // The oldest go first; what is left still adds up.
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "a"));
  EXPECT_EQ(std::string(100, 'j'), GetString(*store_, "j"));
  ASSERT_TRUE(store_->RecountBytes(&total).ok());
  EXPECT_EQ(500u, total);
}

// A reader recounts what the store holds; where the total is shared, it
// leaves the total, which it cannot write, to the writers.
TEST_P(SizeLimitTest, ReaderRecountsTheStoredBytes) {
  Open();
  PutTenObjects();
  store_->Close();
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(Store::OpenReadOnly(location(), &reader, env_.options).ok());
  uint64_t total = 0;
  const rocksdb::Status s = reader->RecountBytes(&total);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(1000u, total);
  EXPECT_EQ(1000u, reader->GetTotalStoreBytes());
}

TEST_P(SizeLimitTest, ClosedStoreAndNullOut) {
  Store never_opened{Options()};
  uint64_t out = 0;
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.RecountBytes(&out).ToString());
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.EnforceSizeLimit(&out).ToString());
  Open();
  EXPECT_EQ("Invalid argument: total is null",
            store_->RecountBytes(nullptr).ToString());
  EXPECT_EQ("Invalid argument: evicted_count is null",
            store_->EnforceSizeLimit(nullptr).ToString());
}

struct LimitCase {
  const char* name;
  uint64_t max_store_bytes;
  double ratio;
  std::string expected;  // "evicted N, total T" or the status text
};

class EnforceSizeLimitTest
    : public test::OnEachBackendWith<SizeLimitFixture, LimitCase> {};

TEST_P(EnforceSizeLimitTest, EvictsDownToTheRatioOfTheLimit) {
  env_.options.max_store_bytes = TestCase().max_store_bytes;
  env_.options.eviction_target_ratio = TestCase().ratio;
  Open();
  PutTenObjects();
  uint64_t evicted = 99;
  const rocksdb::Status s = store_->EnforceSizeLimit(&evicted);
  EXPECT_EQ(TestCase().expected,
            s.ok() ? "evicted " + std::to_string(evicted) + ", total " +
                         std::to_string(store_->GetTotalStoreBytes())
                   : s.ToString());
}

const char kBadRatio[] =
    "Invalid argument: eviction_target_ratio must be in (0, 1]";

INSTANTIATE_TEST_SUITE_P(
    Cases, EnforceSizeLimitTest,
    test::EachBackendWith(testing::Values(LimitCase{"NoLimit", 0, 0.8, "evicted 0, total 1000"},
                    LimitCase{"AtTheLimit", 1000, 0.5, "evicted 0, total 1000"},
                    LimitCase{"OverTheLimit", 500, 0.8, "evicted 6, total 400"},
                    LimitCase{"RatioOne", 950, 1.0, "evicted 1, total 900"},
                    LimitCase{"RatioZero", 500, 0.0, kBadRatio},
                    LimitCase{"RatioAboveOne", 500, 1.5, kBadRatio},
                    LimitCase{"RatioNaN", 0, std::nan(""), kBadRatio})),
    test::CaseOnBackendName<LimitCase>(
    [](const testing::TestParamInfo<LimitCase>& info) {
      return info.param.name;
    }));

class AutoEvictFixture : public SizeLimitFixture {
 protected:
  AutoEvictFixture() {
    env_.options.auto_evict = true;
    env_.options.max_store_bytes = 1000;
    env_.options.eviction_target_ratio = 0.5;
  }
};

using AutoEvictTest = test::OnEachBackend<AutoEvictFixture>;

TEST_P(AutoEvictTest, PutsAndBatchesStayUnderTheLimit) {
  Open();
  for (int i = 0; i < 30; ++i) {
    Put("p" + std::to_string(i), std::string(100, static_cast<char>('0' + i)));
    env_.clock.AdvanceSeconds(1);
    ASSERT_LE(store_->GetTotalStoreBytes(), 1000u) << "after put " << i;
  }
  // Over the limit by this batch: the puts, accessed less recently, go
  // first, and that reaches the target before any object of the batch.
  WriteBatch batch;
  for (int i = 0; i < 5; ++i) {
    batch.Put("b" + std::to_string(i),
              std::string(100, static_cast<char>('a' + i)));
  }
  ASSERT_TRUE(store_->Write(batch).ok());
  EXPECT_LE(store_->GetTotalStoreBytes(), 500u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::string(100, static_cast<char>('a' + i)),
              GetString(*store_, "b" + std::to_string(i)));
  }
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "p0"));
  EXPECT_EQ(std::vector<std::string>{}, Problems(/*allow_dangling_keys=*/true));
}

// Writes that land while another writer's eviction finishes leave the
// limit to it: it must evict again for them before it returns.
TEST_P(AutoEvictTest, WritesDuringAnEvictionStillEndWithinTheLimit) {
  Open();
  PutTenObjects();  // 1000 bytes: at the limit
  bool held = false;
  internal::SetSyncPoint("AutoEvict:AfterRound", [&] {
    if (std::exchange(held, true)) return;
    // Its scan is over: six more objects take the store to 1100 bytes.
    std::async(std::launch::async, [&] {
      for (int i = 0; i < 6; ++i) {
        Put("late" + std::to_string(i),
            std::string(100, static_cast<char>('A' + i)));
      }
    }).get();
  });
  Put("k", std::string(100, 'k'));  // over the limit: evicts, then held
  internal::ClearSyncPoints();
  ASSERT_TRUE(held);
  EXPECT_LE(store_->GetTotalStoreBytes(), 1000u);
  EXPECT_EQ(std::vector<std::string>{}, Problems(/*allow_dangling_keys=*/true));
}

// Orphans worth the whole budget: eviction reclaims them, not the write
// that took the store over its limit.
TEST_P(AutoEvictTest, GarbageGoesBeforeAFreshWrite) {
  env_.options.enable_gc = false;
  Open();
  for (char tag = 'a'; tag < 'k'; ++tag) {  // nine orphans and one live
    Put("overwritten", std::string(100, tag));
  }
  Put("fresh", std::string(100, 'z'));
  EXPECT_EQ(std::string(100, 'z'), GetString(*store_, "fresh"));
  EXPECT_EQ(std::string(100, 'j'), GetString(*store_, "overwritten"));
  EXPECT_EQ(500u, store_->GetTotalStoreBytes());
}

TEST_P(AutoEvictTest, OpenCountsWhatTheStoreHolds) {
  env_.options.auto_evict = false;
  Open();
  PutTenObjects();  // 1000 bytes: at the limit, not over it
  env_.options.auto_evict = true;
  Open();
  EXPECT_EQ(1000u, store_->GetTotalStoreBytes());
  Put("k", std::string(100, 'k'));
  EXPECT_EQ(500u, store_->GetTotalStoreBytes());
}

TEST_P(AutoEvictTest, OffByDefaultAndRefusesABadRatio) {
  Options plain;
  EXPECT_FALSE(plain.auto_evict);
  env_.options.eviction_target_ratio = 0.0;
  std::unique_ptr<Store> store;
  EXPECT_EQ(kBadRatio,
            Store::Open(location(), &store, env_.options).ToString());
  EXPECT_EQ(nullptr, store);
}

INSTANTIATE_TEST_SUITE_P(Backends, SizeLimitTest, test::EachBackend(),
                         test::BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, AutoEvictTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel::test
