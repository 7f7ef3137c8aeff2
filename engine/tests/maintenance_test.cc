// Sweep and Prune. A candidate is removed only if it still qualifies under
// the removal transaction's locks, and a time after the wall clock is age 0.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/format.h"
#include "support/backends.h"
#include "support/consistency.h"
#include "support/row_lock.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"

namespace vantorel::test {
namespace {

// The test clock counts in microseconds, so 100 * kSecond is a step of 100 seconds.
constexpr uint64_t kSecond = 1'000'000;

class MaintenanceFixture : public StoreTest {
 protected:
  // This runs before a test calls Open, so the store is opened without a trace sink.
  MaintenanceFixture() { env_.options.trace_sink.reset(); }

  // A failed ASSERT in this helper returns from the helper only; the calling test is marked as
  // failed but runs on.
  void Delete(const std::string& key) { ASSERT_TRUE(store_->Delete(key).ok()); }
  // The number of objects removed, or -1 when the call failed.
  int64_t Sweep() {
    // Starting from 99 rather than 0 exposes a call that succeeds without writing its count.
    uint64_t count = 99;
    return store_->Sweep(&count).ok() ? static_cast<int64_t>(count) : -1;
  }
  int64_t Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds) {
    uint64_t count = 99;
    rocksdb::Status s =
        store_->Prune(max_age_seconds, max_idle_seconds, &count);
    return s.ok() ? static_cast<int64_t>(count) : -1;
  }
  std::string Get(const std::string& key) { return GetString(*store_, key); }

  // The families that still hold a record of `object_id`, space-separated.
  std::string RecordsOf(const std::string& object_id) const {
    std::vector<std::string> found;
    // These three families are keyed by object id, so one lookup in each is enough. The order
    // here, then digest and lru, fixes the text that tests compare with, such as "value meta count
    // digest lru".
    const std::pair<internal::ColumnFamily, const char*> by_id[] = {
        {internal::kObjectStore, "value"},
        {internal::kObjectMeta, "meta"},
        {internal::kRefcount, "count"}};
    for (const auto& [family, name] : by_id) {
      if (FamilyContents(*store_, family).count(object_id))
        found.push_back(name);
    }
    // The dedup index maps a digest to an id, so the id has to be searched for among the values.
    // Each match is added, so two digests naming one object give "digest digest" and fail a
    // comparison.
    for (const auto& [digest, id] :
         FamilyContents(*store_, internal::kDedupIndex)) {
      if (id == object_id) found.push_back("digest");
    }
    for (const auto& [key, unused] :
         FamilyContents(*store_, internal::kLruIndex)) {
      // An LRU key is a time of kLruTimeBytes bytes followed by the object id, so what follows the
      // time is compared. A stale entry left beside the current one shows up as a second "lru".
      if (key.substr(internal::kLruTimeBytes) == object_id) {
        found.push_back("lru");
      }
    }
    std::string joined;
    for (const std::string& name : found) {
      joined += (joined.empty() ? "" : " ") + name;
    }
    return joined;
  }

  // The metrics events whose name contains `part`.
  std::vector<std::string> EventsAbout(const std::string& part) const {
    std::vector<std::string> events;
    for (const std::string& e : env_.metrics->Events()) {
      if (e.find(part) != std::string::npos) events.push_back(e);
    }
    return events;
  }

  // The id must have a metadata record, because at() throws when it is absent. The result is a
  // copy: changing it does not touch the store until it is written back.
  internal::ObjectMeta MetaOf(const std::string& object_id) const {
    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(
        FamilyContents(*store_, internal::kObjectMeta).at(object_id), &meta);
    return meta;
  }
};

using MaintenanceTest = test::OnEachBackend<MaintenanceFixture>;

TEST_P(MaintenanceTest, ClosedStoreAndNullCount) {
  Store never_opened{Options()};
  uint64_t count = 0;
  // This call is wrong in two ways, closed store and null count, and the closed store must be the
  // one reported.
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.Sweep(nullptr).ToString());
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.Prune(1, 1, &count).ToString());
  Open();
  EXPECT_EQ("Invalid argument: deleted_count is null",
            store_->Sweep(nullptr).ToString());
  // Both limits are zero, which would otherwise make Prune a successful no-op; the null pointer is
  // refused all the same.
  EXPECT_EQ("Invalid argument: deleted_count is null",
            store_->Prune(0, 0, nullptr).ToString());
}

TEST_P(MaintenanceTest, SweepWithNothingToRemove) {
  Open();
  Put("k", "value");
  // A sweep that removes nothing still reports its counter, once and with the value 0. Prune
  // without limits, by contrast, reports no event.
  EXPECT_EQ(0, Sweep());
  EXPECT_EQ(std::vector<std::string>{"counter vantorel.sweep.deleted_total 0"},
            EventsAbout("sweep"));
  EXPECT_EQ("value", Get("k"));
}

TEST_P(MaintenanceTest, SweepRemovesOrphans) {
  // With enable_gc off, Delete leaves an object whose count fell to zero in place, which gives
  // Sweep an orphan to find.
  env_.options.enable_gc = false;
  Open();
  Put("a", "shared");
  Put("b", "shared");
  Put("c", "lonely");
  const std::string shared = ObjectIdOf(*store_, "a");
  const std::string lonely = ObjectIdOf(*store_, "c");
  Delete("a");  // "shared" keeps one key
  Delete("c");  // "lonely" is an orphan
  ASSERT_EQ("value meta count digest lru", RecordsOf(lonely));
  // "shared" and "lonely" are 6 bytes each. The shared value counts once although two keys were
  // put with it, so the total is 12, and 6 after the sweep.
  ASSERT_EQ(12u, store_->GetTotalStoreBytes());

  EXPECT_EQ(1, Sweep());
  EXPECT_EQ("", RecordsOf(lonely));
  EXPECT_EQ("value meta count digest lru", RecordsOf(shared));
  EXPECT_EQ(6u, store_->GetTotalStoreBytes());
  EXPECT_EQ("shared", Get("b"));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.sweep.deleted_total"));
  EXPECT_EQ(std::vector<std::string>{}, Problems(false));
  EXPECT_EQ(0, Sweep());
}

TEST_P(MaintenanceTest, SweepExpiresAtTheTtlBoundary) {
  env_.options.default_ttl_seconds = 10;
  Open();
  Put("k", "value");
  Put("other", "value");          // a second key on the same object
  // An object expires when its age exceeds the TTL. At 10,000,000 microseconds the age equals the
  // limit and the object stays; one microsecond more and it goes.
  env_.clock.AdvanceSeconds(10);  // exactly the TTL: not expired
  EXPECT_EQ(0, Sweep());
  env_.clock.AdvanceMicros(1);
  // The result counts objects, not keys: two keys name this one object.
  EXPECT_EQ(1, Sweep());
  EXPECT_EQ(0u, FamilySize(*store_, internal::kObjectStore));
  // The keys stay and read as not found.
  std::vector<std::string> keys;
  ASSERT_TRUE(store_->ListKeys(&keys, 0, "").ok());
  EXPECT_EQ((std::vector<std::string>{"k", "other"}), keys);
  EXPECT_EQ("NOT_FOUND", Get("k"));
  // Both keys now name an object that is gone, and Problems(true) accepts that. Once "k" is
  // rewritten and "other" deleted, no such key is left and the check below can pass false.
  EXPECT_EQ(std::vector<std::string>{}, Problems(true));
  // Writing over a key whose object is gone stores the new value.
  Put("k", "fresh");
  EXPECT_EQ("fresh", Get("k"));
  Delete("other");
  EXPECT_EQ(std::vector<std::string>{}, Problems(false));
}

TEST_P(MaintenanceTest, SweepIgnoresWrongLengthCounts) {
  env_.options.enable_gc = false;
  env_.options.default_ttl_seconds = 1;
  Open();
  Put("orphan", "orphan value");
  Put("expired", "expired value");
  const std::string orphan = ObjectIdOf(*store_, "orphan");
  const std::string expired = ObjectIdOf(*store_, "expired");
  Delete("orphan");
  env_.clock.AdvanceSeconds(5);
  // Both objects are past the 1 second TTL by now, and one has no key either, so each would be
  // removed if its count were readable. A count record of 7 or 9 bytes makes Sweep leave the
  // object and its other records alone, even where the bytes are all zero.
  PutRaw(*store_, internal::kRefcount, orphan, std::string(7, '\0'));
  PutRaw(*store_, internal::kRefcount, expired, std::string(9, '\1'));
  EXPECT_EQ(0, Sweep());
  EXPECT_EQ("value meta count digest lru", RecordsOf(orphan));
  EXPECT_EQ("value meta count digest lru", RecordsOf(expired));
}

TEST_P(MaintenanceTest, PruneWithoutLimitsDoesNothing) {
  Open();
  Put("k", "value");
  env_.clock.AdvanceSeconds(1'000'000);
  // Zero switches a limit off; it does not mean a maximum of zero seconds. After a million
  // seconds, a limit taken literally would have removed the object.
  EXPECT_EQ(0, Prune(0, 0));
  EXPECT_EQ("value", Get("k"));
  EXPECT_EQ(std::vector<std::string>{}, EventsAbout("prune"));
}

TEST_P(MaintenanceTest, PruneByAgeAtTheBoundaryWhateverTheCount) {
  env_.options.enable_gc = false;
  Open();
  Put("kept", "referenced");
  Put("gone", "orphaned");
  Delete("gone");
  env_.clock.AdvanceSeconds(10);
  Put("young", "created later");
  EXPECT_EQ(0, Prune(10, 0));  // an age of exactly the limit stays
  env_.clock.AdvanceMicros(1);
  // Age alone decides: the object with a key goes along with the orphan, both 10 seconds and 1
  // microsecond old. "young" is 1 microsecond old and stays.
  EXPECT_EQ(2, Prune(10, 0));
  EXPECT_EQ("NOT_FOUND", Get("kept"));
  EXPECT_EQ("created later", Get("young"));
  EXPECT_EQ(2, env_.metrics->CounterTotal("vantorel.prune.deleted_total"));
  EXPECT_EQ(std::vector<std::string>{}, Problems(true));
}

TEST_P(MaintenanceTest, PruneByIdleFollowsRecordedAccess) {
  env_.options.lru_update_interval_seconds = 5;
  Open();
  Put("read late", "one");
  Put("read early", "two");
  Put("never read", "three");
  env_.clock.AdvanceSeconds(3);
  EXPECT_EQ("two", Get("read early"));  // within the interval: not recorded
  env_.clock.AdvanceSeconds(5);
  EXPECT_EQ("one", Get("read late"));  // recorded at 8 s
  env_.clock.AdvanceSeconds(3);        // now 11 s
  // Two objects have been idle since 0 s, so for 11 s: not more than 11, but more than 10. "read
  // late" was recorded at 8 s and has been idle for only 3 s, so it survives both calls.
  EXPECT_EQ(0, Prune(0, 11));
  EXPECT_EQ(2, Prune(0, 10));
  EXPECT_EQ("one", Get("read late"));
  EXPECT_EQ("NOT_FOUND", Get("read early"));
  EXPECT_EQ("NOT_FOUND", Get("never read"));
}

TEST_P(MaintenanceTest, PruneByIdleWithoutAccessTracking) {
  env_.options.track_access_time = false;
  // An interval of 0 would let the read at 8 s be recorded if tracking were on. The idle time at
  // 11 s would then be 3 s and the object would stay; with tracking off it is 11 s, over the limit
  // of 10.
  env_.options.lru_update_interval_seconds = 0;
  Open();
  Put("k", "value");
  env_.clock.AdvanceSeconds(8);
  EXPECT_EQ("value", Get("k"));  // not recorded: idle counts from creation
  env_.clock.AdvanceSeconds(3);
  EXPECT_EQ(1, Prune(0, 10));
}

TEST_P(MaintenanceTest, PruneWithBothLimitsEitherSuffices) {
  // With no interval the read at 24 s is recorded, so "old" can only be pruned for its age.
  env_.options.lru_update_interval_seconds = 0;
  Open();
  Put("old", "old but read");  // created at 0 s
  env_.clock.AdvanceSeconds(20);
  Put("idle", "young but idle");  // created at 20 s
  env_.clock.AdvanceSeconds(2);
  Put("fresh", "young and fresh");  // created at 22 s
  env_.clock.AdvanceSeconds(2);
  EXPECT_EQ("old but read", Get("old"));  // read at 24 s
  env_.clock.AdvanceSeconds(1);           // now 25 s
  // At 25 s "old" has age 25 and idle time 1, "idle" has 5 and 5, and "fresh" has 3 and 3. Against
  // limits of 22 and 4, the first fails on age alone, the second on idle time alone, and the third
  // passes both.
  EXPECT_EQ(2, Prune(22, 4));
  EXPECT_EQ("NOT_FOUND", Get("old"));   // by age
  EXPECT_EQ("NOT_FOUND", Get("idle"));  // by idle time
  EXPECT_EQ("young and fresh", Get("fresh"));
}

TEST_P(MaintenanceTest, LockedCandidateIsSkippedAndNotCounted) {
  env_.options.enable_gc = false;
  // A short timeout lets Sweep give up on the locked row quickly, since the lock is held by this
  // same thread for the whole call.
  env_.options.lock_timeout_ms = 50;
  Open();
  Put("a", "first orphan");
  Put("b", "second orphan");
  const std::string locked = ObjectIdOf(*store_, "a");
  Delete("a");
  Delete("b");
  {
    RowLock lock(*store_, internal::kRefcount, locked);
    ASSERT_TRUE(lock.held());
    // A lock that cannot be had is not an error for the call: Sweep skips that object, goes on to
    // the other orphan and returns 1, not -1.
    EXPECT_EQ(1, Sweep());
    EXPECT_EQ("value meta count digest lru", RecordsOf(locked));
  }
  // The lock ended with the block above, so the skipped orphan is still a candidate and goes now.
  EXPECT_EQ(1, Sweep());
  EXPECT_EQ(2, env_.metrics->CounterTotal("vantorel.sweep.deleted_total"));
  EXPECT_EQ(0u, FamilySize(*store_, internal::kObjectStore));
}

TEST_P(MaintenanceTest, PruneSkipsObjectWhoseDigestIsLocked) {
  env_.options.lock_timeout_ms = 50;
  Open();
  Put("k", "value");
  const std::string id = ObjectIdOf(*store_, "k");
  env_.clock.AdvanceSeconds(10);
  {
    // A lock DeleteObject needs, past the re-check.
    RowLock lock(*store_, internal::kDedupIndex, MetaOf(id).digest);
    ASSERT_TRUE(lock.held());
    // At 10 s old with a limit of 5 the object qualifies, and the removal fails only at the
    // digest's lock. It must then fail as a whole: the next check finds all five records in place.
    EXPECT_EQ(0, Prune(5, 0));
  }
  EXPECT_EQ("value meta count digest lru", RecordsOf(id));
  EXPECT_EQ(1, Prune(5, 0));
}

// Mended fault 1: a Put that gives an orphan a key again after the scan
// listed it must not lose that key's value. The writer holds the count's
// lock while Sweep scans (in microseconds) and then waits for it; the
// writer's commit makes the count 1 before Sweep's re-check reads it.
TEST_P(MaintenanceTest, SweepKeepsOrphanReferencedAgainAfterTheScan) {
  env_.options.enable_gc = false;
  // The timeout has to be far longer than the 200 ms sleep. If Sweep timed out it would skip the
  // object and also return 0, without its re-check ever being reached.
  env_.options.lock_timeout_ms = 10'000;
  Open();
  Put("old", "value");
  const std::string id = ObjectIdOf(*store_, "old");
  Delete("old");

  // The lock is taken before the sweeper starts, so Sweep cannot remove the orphan before the
  // writer commits.
  RowLock writer(*store_, internal::kRefcount, id);
  ASSERT_TRUE(writer.held());
  // A value that Sweep() cannot return, since failure is -1. The thread writes it and the test
  // reads it only after join.
  int64_t swept = -2;
  std::thread sweeper([&] { swept = Sweep(); });
  // Gives the sweeper time to list the orphan and block on the lock. Were the commit to come
  // before the scan, the object would not be a candidate at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // What a Put of the same content stages.
  ASSERT_TRUE(writer.txn()
                  ->Put(internal::Family::kUserKv, "new", id)
                  .ok());
  ASSERT_TRUE(writer.txn()
                  ->Put(internal::Family::kRefcount, id,
                        internal::EncodeRefcount(1))
                  .ok());
  // The key and its count become visible together, and the lock is released, so the waiting Sweep
  // reads 1 and leaves the object.
  ASSERT_TRUE(writer.Commit().ok());
  sweeper.join();

  EXPECT_EQ(0, swept);
  EXPECT_EQ("value", Get("new"));
  EXPECT_EQ(std::vector<std::string>{}, Problems(false));
}

// Mended fault 1 for Prune: an access recorded after the scan listed an idle
// object keeps it.
TEST_P(MaintenanceTest, PruneKeepsIdleObjectTouchedAfterTheScan) {
  env_.options.lock_timeout_ms = 10'000;
  Open();
  Put("k", "value");
  const std::string id = ObjectIdOf(*store_, "k");
  // An idle time of 100 s against the limit of 10 makes the object a candidate when Prune scans.
  env_.clock.AdvanceSeconds(100);

  RowLock toucher(*store_, internal::kObjectMeta, id);
  ASSERT_TRUE(toucher.held());
  int64_t pruned = -2;
  std::thread pruner([&] { pruned = Prune(0, 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // What Get's access-time update stages.
  internal::ObjectMeta meta = MetaOf(id);
  // The old time is part of the LRU key to delete, so it must be saved before the field is
  // overwritten.
  const uint64_t old_access = meta.last_access_us;
  meta.last_access_us = env_.clock.WallClockMicros();
  const internal::Family lru = internal::Family::kLruIndex;
  ASSERT_TRUE(toucher.txn()
                  ->Put(internal::Family::kObjectMeta, id, meta.Serialize())
                  .ok());
  // The metadata and the LRU index must agree on the access time, so the old entry is removed and
  // the new one added in the transaction that writes the metadata.
  ASSERT_TRUE(
      toucher.txn()->Delete(lru, internal::MakeLRUKey(old_access, id)).ok());
  ASSERT_TRUE(toucher.txn()
                  ->Put(lru, internal::MakeLRUKey(meta.last_access_us, id), "")
                  .ok());
  ASSERT_TRUE(toucher.Commit().ok());
  pruner.join();

  EXPECT_EQ(0, pruned);
  EXPECT_EQ("value", Get("k"));
  EXPECT_EQ(std::vector<std::string>{}, Problems(false));
}

// Mended fault 2: a creation or access time after the wall clock is age 0.
TEST_P(MaintenanceTest, ClockSetBackExpiresAndPrunesNothing) {
  env_.options.default_ttl_seconds = 1;
  Open();
  Put("k", "value");
  // The object now appears to have been created 100 s in the future. A plain unsigned subtraction
  // would wrap to a huge age and exceed every limit used below.
  env_.clock.Set(env_.clock.WallClockMicros() - 100 * kSecond);
  EXPECT_EQ(0, Sweep());
  EXPECT_EQ(0, Prune(1, 1));
  EXPECT_EQ("value", Get("k"));
}

// After any mix of writes and maintenance the families still agree; keys
// whose object maintenance removed read as not found.
class MixedWorkloadTest
    : public test::OnEachBackendWith<MaintenanceFixture, bool> {};

TEST_P(MixedWorkloadTest, StaysConsistent) {
  env_.options.enable_gc = TestCase();
  env_.options.lru_update_interval_seconds = 2;
  Open();
  // A fixed seed, so that a failing step can be reached again by running the same build.
  std::mt19937 rng(7);
  std::map<std::string, std::string> model;  // key -> value last put
  for (int step = 0; step < 600; ++step) {
    // 20 keys share 8 values, so several keys often name one object and counts go above 1.
    const std::string key = "k" + std::to_string(rng() % 20);
    const std::string value = "value-" + std::to_string(rng() % 8);
    uint64_t count = 0;
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        Put(key, value);
        model[key] = value;
        break;
      case 4:
        // The model keeps a key even after maintenance has removed its object, so deleting such a
        // key must still succeed. Only a key that was never put, or already deleted, gives
        // NotFound.
        if (model.erase(key) != 0) {
          Delete(key);
        } else {
          EXPECT_TRUE(store_->Delete(key).IsNotFound());
        }
        break;
      case 5:
      case 6: {
        const std::string got = Get(key);
        auto it = model.find(key);
        // A missing value is always acceptable, as maintenance may have removed the object. A
        // value that is returned must be the last one put under that key.
        EXPECT_TRUE(got == "NOT_FOUND" ||
                    (it != model.end() && got == it->second))
            << key << " read " << got;
        break;
      }
      case 7:
        env_.clock.AdvanceSeconds(rng() % 3);
        ASSERT_TRUE(store_->Sweep(&count).ok());
        break;
      case 8:
        // Either limit may come out as 0, which covers Prune with one limit or none.
        ASSERT_TRUE(store_->Prune(rng() % 20, rng() % 10, &count).ok());
        break;
      case 9:
        ASSERT_TRUE(
            store_->EvictLRU(store_->GetTotalStoreBytes() / 2, &count).ok());
        break;
    }
    ASSERT_EQ(std::vector<std::string>{}, Problems(true)) << "step " << step;
  }
  std::vector<std::string> keys;
  ASSERT_TRUE(store_->ListKeys(&keys, 0, "").ok());
  std::vector<std::string> expected;
  for (const auto& [key, unused] : model) expected.push_back(key);
  // Sweep, Prune and EvictLRU must not drop keys, so the listing equals the model's keys. The
  // order is compared too: std::map sorts by bytes, with "k10" before "k2".
  EXPECT_EQ(expected, keys);
}

INSTANTIATE_TEST_SUITE_P(Gc, MixedWorkloadTest, test::EachBackendWith(::testing::Bool()),
                         test::CaseOnBackendName<bool>(
    [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "GcOn" : "GcOff";
                         }));

INSTANTIATE_TEST_SUITE_P(Backends, MaintenanceTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel::test
