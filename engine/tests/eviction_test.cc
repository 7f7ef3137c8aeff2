// LRU eviction: least recently accessed objects go first, down to a byte
// target.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/format.h"
#include "support/backends.h"
#include "support/consistency.h"
#include "support/rocks_peek.h"
#include "support/row_lock.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"

namespace vantorel::test {
namespace {

// A 100-byte value that differs for each `tag`.
std::string Value100(char tag) { return std::string(100, tag); }

class EvictionFixture : public StoreTest {
 protected:
  EvictionFixture() { env_.options.trace_sink.reset(); }

  // The number of objects evicted, or -1 when the call failed.
  int64_t Evict(uint64_t target_bytes) {
    uint64_t count = 99;
    rocksdb::Status s = store_->EvictLRU(target_bytes, &count);
    return s.ok() ? static_cast<int64_t>(count) : -1;
  }
  std::string Get(const std::string& key) { return GetString(*store_, key); }
  // Those of `keys` whose object still exists, looked up without a Get so
  // that no access time moves.
  std::string Stored(const std::vector<std::string>& keys) const {
    std::string out;
    for (const std::string& key : keys) {
      if (RefcountOf(*store_, ObjectIdOf(*store_, key)) > 0) {
        out += out.empty() ? key : " " + key;
      }
    }
    return out;
  }
  std::vector<std::string> EvictEvents() const {
    std::vector<std::string> events;
    for (const std::string& e : env_.metrics->Events()) {
      if (e.find("vantorel.evict.") != std::string::npos) events.push_back(e);
    }
    return events;
  }
};

using EvictionTest = test::OnEachBackend<EvictionFixture>;

TEST_P(EvictionTest, ClosedStoreAndNullCount) {
  Store never_opened{Options()};
  uint64_t count = 0;
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.EvictLRU(0, &count).ToString());
  Open();
  EXPECT_EQ("Invalid argument: evicted_count is null",
            store_->EvictLRU(0, nullptr).ToString());
}

TEST_P(EvictionTest, TargetAlreadyMetDoesNothing) {
  Open();
  Put("k", Value100('k'));
  EXPECT_EQ(0, Evict(100));
  EXPECT_EQ(0, Evict(1'000));
  EXPECT_EQ(std::vector<std::string>{}, EvictEvents());
  EXPECT_EQ(Value100('k'), Get("k"));
}

TEST_F(EvictionFixture, NothingTrackedRightAfterReopen) {
  Open();
  Put("k", Value100('k'));
  store_.reset();
  Open();
  EXPECT_EQ(0u, store_->GetTotalStoreBytes());
  EXPECT_EQ(0, Evict(0));
  EXPECT_EQ(Value100('k'), Get("k"));
}

TEST_P(EvictionTest, ThreeObjectsDownToTarget) {
  Open();
  for (char tag : {'a', 'b', 'c'}) {
    Put(std::string(1, tag), Value100(tag));
    env_.clock.AdvanceSeconds(1);
  }
  ASSERT_EQ(300u, store_->GetTotalStoreBytes());
  EXPECT_EQ(2, Evict(150));
  EXPECT_EQ(100u, store_->GetTotalStoreBytes());
  EXPECT_EQ("c", Stored({"a", "b", "c"}));
  EXPECT_EQ("NOT_FOUND", Get("a"));
  EXPECT_EQ(Value100('c'), Get("c"));
  std::vector<std::string> keys;
  ASSERT_TRUE(store_->ListKeys(&keys, 0, "").ok());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), keys);
  EXPECT_EQ(std::vector<std::string>{"counter vantorel.evict.count 2"},
            EvictEvents());
  EXPECT_EQ(std::vector<std::string>{}, Problems(true));
}

TEST_P(EvictionTest, ReadObjectMovesBehindUnreadOnes) {
  env_.options.lru_update_interval_seconds = 10;
  Open();
  for (char tag : {'a', 'b', 'c'}) {
    Put(std::string(1, tag), Value100(tag));
    env_.clock.AdvanceSeconds(1);
  }
  env_.clock.AdvanceSeconds(10);
  ASSERT_EQ(Value100('a'), Get("a"));  // past the interval: recorded
  EXPECT_EQ(1, Evict(200));
  EXPECT_EQ("a c", Stored({"a", "b", "c"}));
  EXPECT_EQ(1, Evict(100));
  EXPECT_EQ("a", Stored({"a", "b", "c"}));
}

TEST_P(EvictionTest, EqualAccessTimesGoInObjectIdOrder) {
  Open();
  Put("x", Value100('x'));  // same clock reading for both
  Put("y", Value100('y'));
  const std::string x = ObjectIdOf(*store_, "x");
  const std::string y = ObjectIdOf(*store_, "y");
  EXPECT_EQ(1, Evict(100));
  EXPECT_EQ(x < y ? "y" : "x", Stored({"x", "y"}));
}

TEST_P(EvictionTest, StaleKeysArePassedOverAndOrphansReclaimed) {
  env_.options.enable_gc = false;
  Open();
  Put("orphan", Value100('o'));
  const std::string orphan = ObjectIdOf(*store_, "orphan");
  ASSERT_TRUE(store_->Delete("orphan").ok());
  const std::string stale = internal::MakeLRUKey(1, std::string(16, '\x5a'));
  PutRaw(*store_, internal::kLruIndex, stale, "");
  PutRaw(*store_, internal::kLruIndex, "short", "");
  env_.clock.AdvanceSeconds(1);
  Put("live", Value100('l'));
  ASSERT_EQ(200u, store_->GetTotalStoreBytes());

  EXPECT_EQ(2, Evict(0));  // the orphan, then the referenced object
  EXPECT_EQ(0u, store_->GetTotalStoreBytes());
  EXPECT_EQ("NOT_FOUND", Get("live"));
  EXPECT_EQ(-1, RefcountOf(*store_, orphan));
  const auto lru = FamilyContents(*store_, internal::kLruIndex);
  EXPECT_EQ(2u, lru.size());  // the stale and short keys
  EXPECT_EQ(1u, lru.count(stale));
  EXPECT_EQ(1u, lru.count("short"));
  EXPECT_EQ(std::vector<std::string>{"counter vantorel.evict.count 2"},
            EvictEvents());
}

struct GarbageCase {
  const char* name;
  bool reopened_with_gc;  // the orphans were left by an earlier open
  int orphans;            // 100 bytes each, made after the live objects
  int live;
  uint64_t target;
  std::string expected;  // "evicted N, total T, live: <keys left>"
};

class GarbageFirstTest
    : public test::OnEachBackendWith<EvictionFixture, GarbageCase> {};

// Live objects are older than the orphans: by access time alone they would
// go first.
TEST_P(GarbageFirstTest, OrphansGoBeforeAnyLiveValue) {
  const GarbageCase& c = TestCase();
  env_.options.enable_gc = false;
  Open();
  std::vector<std::string> live;
  for (int i = 0; i < c.live; ++i) {
    live.push_back("live" + std::to_string(i));
    Put(live.back(), Value100(static_cast<char>('a' + i)));
    env_.clock.AdvanceSeconds(1);
  }
  for (int i = 0; i < c.orphans; ++i) {  // each overwrite, and the delete,
                                          // orphans one
    Put("overwritten", Value100(static_cast<char>('A' + i)));
  }
  ASSERT_TRUE(store_->Delete("overwritten").ok());
  if (c.reopened_with_gc) {
    env_.options.enable_gc = true;
    Open();
    uint64_t total = 0;
    ASSERT_TRUE(store_->RecountBytes(&total).ok());
  }
  const int64_t evicted = Evict(c.target);
  EXPECT_EQ(c.expected, "evicted " + std::to_string(evicted) + ", total " +
                            std::to_string(store_->GetTotalStoreBytes()) +
                            ", live: " + Stored(live));
  EXPECT_EQ(std::vector<std::string>{}, Problems(true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GarbageFirstTest,
    test::EachBackendWith(testing::Values(
        GarbageCase{"OrphansAloneReachTheTarget", false, 4, 2, 250,
                    "evicted 4, total 200, live: live0 live1"},
        GarbageCase{"ThenLeastRecentlyUsed", false, 2, 3, 100,
                    "evicted 4, total 100, live: live2"},
        GarbageCase{"OnlyOrphansLeft", false, 1, 0, 0,
                    "evicted 1, total 0, live: "},
        GarbageCase{"LeftByAnEarlierOpen", true, 4, 2, 250,
                    "evicted 4, total 200, live: live0 live1"})),
    test::CaseOnBackendName<GarbageCase>(
    [](const testing::TestParamInfo<GarbageCase>& info) {
      return info.param.name;
    }));

TEST_P(EvictionTest, LockedObjectIsSkipped) {
  env_.options.lock_timeout_ms = 50;
  Open();
  for (char tag : {'a', 'b', 'c'}) {
    Put(std::string(1, tag), Value100(tag));
    env_.clock.AdvanceSeconds(1);
  }
  RowLock lock(*store_, internal::kObjectMeta, ObjectIdOf(*store_, "a"));
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(1, Evict(200));
  lock.Release();
  EXPECT_EQ("a c", Stored({"a", "b", "c"}));
  EXPECT_EQ(std::vector<std::string>{}, Problems(true));
}

// A Delete or an overwriting Put locks an object's count before its
// metadata; eviction must too, or each waits out the other's lock timeout.
TEST_F(EvictionFixture, LocksTheCountBeforeTheMetadata) {
  env_.options.lock_timeout_ms = 1000;
  Open();
  Put("a", Value100('a'));
  const std::string id = ObjectIdOf(*store_, "a");
  // The test's transaction stands for a Delete of "a" that holds the count.
  RowLock count(*store_, internal::kRefcount, id);
  ASSERT_TRUE(count.held());
  std::future<int64_t> evicted =
      std::async(std::launch::async, [this] { return Evict(0); });
  // Give the eviction time to take whatever it takes before the count.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < give_up &&
         DbOf(*store_)->GetLockStatusData().size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Next the Delete reclaims: it must find the metadata free at once.
  count.txn()->SetLockTimeout(0);
  std::string meta;
  const rocksdb::Status s =
      count.txn()->GetForUpdate(internal::Family::kObjectMeta, id, &meta);
  EXPECT_TRUE(s.ok()) << s.ToString();
  count.Release();
  EXPECT_EQ(1, evicted.get());
  EXPECT_EQ("", Stored({"a"}));
  EXPECT_EQ(std::vector<std::string>{}, Problems(true));
}

INSTANTIATE_TEST_SUITE_P(Backends, EvictionTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel::test
