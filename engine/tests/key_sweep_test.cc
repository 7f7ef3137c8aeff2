// SweepKeys and walks over keys whose object is gone, and Compact giving the
// space of removed records back to the file system.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ops/key_sweep.h"
#include "support/backends.h"
#include "support/row_lock.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "vantorel/key_iterator.h"
#include "vantorel/store.h"

namespace vantorel::test {
namespace {

// Reclaims objects while leaving their keys behind, then checks what the rest of the store makes
// of such keys: walks pass over them, CountKeys still counts them, and SweepKeys removes them.
// Tests adjust env_.options first, then call Open, write keys, and reclaim through EvictLRU, Sweep
// or Prune, with the fake clock deciding what has aged. The fixture's helpers check each status
// themselves, so tests compare plain results. The last test measures files on disk to see Compact
// shrink them once objects and keys are both gone.
class KeySweepFixture : public StoreTest {
 protected:
  KeySweepFixture() {
    env_.options.trace_sink.reset();
    // Advancing the clock 11 seconds expires a key written before it, while the 2 seconds used for
    // Prune do not.
    env_.options.default_ttl_seconds = 10;
  }

  // The keys (or "key=value" pairs) a fresh walk yields, space-separated.
  std::string Walk(bool values) const {
    std::unique_ptr<KeyIterator> it;
    EXPECT_TRUE(store_->NewKeyIterator("", &it).ok());
    std::vector<std::string> keys;
    std::vector<std::string> vals;
    while (true) {
      // Next appends to the vectors, so an unchanged size marks the end. The batch of 2 makes
      // longer walks span several calls, and an empty batch returned while readable keys remain
      // would cut the walk short and fail the test.
      const size_t before = keys.size();
      EXPECT_TRUE(it->Next(2, &keys, values ? &vals : nullptr).ok());
      if (keys.size() == before) break;
    }
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!out.empty()) out += " ";
      out += values ? keys[i] + "=" + vals[i] : keys[i];
    }
    return out;
  }
  uint64_t CountKeys() const {
    uint64_t n = 0;
    EXPECT_TRUE(store_->CountKeys(&n).ok());
    return n;
  }
  uint64_t SweepKeys() {
    // Starts at a value no test expects, so a sweep that leaves the count unset cannot pass for
    // one that removed nothing.
    uint64_t removed = 99;
    const rocksdb::Status s = store_->SweepKeys(&removed);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return removed;
  }
};

using KeySweepTest = test::OnEachBackend<KeySweepFixture>;

struct GhostMaker {
  const char* name;
  // Reclaims every object of the store, leaving the keys.
  std::function<rocksdb::Status(Store*, FakeClock*)> reclaim_all;
};

class GhostKeyTest
    : public test::OnEachBackendWith<KeySweepFixture, GhostMaker> {};

TEST_P(GhostKeyTest, WalksSkipThemAndSweepKeysRemovesThem) {
  Open();
  Put("a", "1");
  Put("b", "2");
  Put("c", "3");
  ASSERT_TRUE(TestCase().reclaim_all(store_.get(), &env_.clock).ok());
  Put("b", "two");  // rewritten: names a new object
  Put("d", "4");
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "a"));
  EXPECT_EQ("b d", Walk(false));
  EXPECT_EQ("b=two d=4", Walk(true));
  // The count includes ghosts: a and c have lost their objects, b and d are readable, which makes
  // 4 keys against the 2 walked.
  EXPECT_EQ(4u, CountKeys());

  EXPECT_EQ(2u, SweepKeys());
  EXPECT_EQ(2u, CountKeys());
  EXPECT_EQ("b=two d=4", Walk(true));
  EXPECT_EQ(0u, SweepKeys());
  // The counter adds up over both sweeps, 2 + 0.
  EXPECT_EQ(2, env_.metrics->CounterTotal("vantorel.sweep_keys.removed_total"));
  EXPECT_EQ(std::vector<std::string>{}, Problems());
}

INSTANTIATE_TEST_SUITE_P(
    Reclaimers, GhostKeyTest,
    test::EachBackendWith(testing::Values(
        GhostMaker{"Evicted",
                   [](Store* s, FakeClock*) {
                     uint64_t n = 0;
                     return s->EvictLRU(0, &n);
                   }},
        GhostMaker{"SweptExpired",
                   [](Store* s, FakeClock* clock) {
                     clock->AdvanceSeconds(11);
                     uint64_t n = 0;
                     return s->Sweep(&n);
                   }},
        GhostMaker{"Pruned",
                   [](Store* s, FakeClock* clock) {
                     // At two seconds old the objects are still within their ten-second lifetime,
                     // so expiry plays no part in this case.
                     clock->AdvanceSeconds(2);
                     uint64_t n = 0;
                     return s->Prune(1, 0, &n);
                   }})),
    test::CaseOnBackendName<GhostMaker>(
    [](const testing::TestParamInfo<GhostMaker>& info) {
      return std::string(info.param.name);
    }));

TEST_P(KeySweepTest, ExpiredObjectsKeepTheirKeysUntilSwept) {
  Open();
  Put("old", "1");
  env_.clock.AdvanceSeconds(11);
  Put("new", "2");
  EXPECT_EQ("new", Walk(false));  // unreadable keys are not yielded
  EXPECT_EQ(0u, SweepKeys());     // but the object is still there
  EXPECT_EQ(2u, CountKeys());
}

TEST_P(KeySweepTest, KeyRewrittenAfterTheScanStays) {
  Open();
  Put("a", "1");
  Put("c", "3");
  uint64_t evicted = 0;
  ASSERT_TRUE(store_->EvictLRU(0, &evicted).ok());
  // Capturing the ids by hand puts the rewrite of "a" between scan and removal without needing
  // threads.
  const std::vector<internal::ScannedKey> scanned = {
      {"a", ObjectIdOf(*store_, "a")}, {"c", ObjectIdOf(*store_, "c")}};
  Put("a", "one");
  // "a" now names another object than the scanned pair does, so only "c" is removed.
  EXPECT_EQ(1u, internal::RemoveGhostKeys(internal::StateOf(*store_), scanned));
  EXPECT_EQ("one", GetString(*store_, "a"));
  EXPECT_EQ("", ObjectIdOf(*store_, "c"));
  EXPECT_EQ(std::vector<std::string>{}, Problems());
}

TEST_P(KeySweepTest, KeyLockedByAWriterIsLeftForLater) {
  env_.options.lock_timeout_ms = 10;
  Open();
  Put("a", "1");
  Put("b", "2");
  uint64_t evicted = 0;
  ASSERT_TRUE(store_->EvictLRU(0, &evicted).ok());
  RowLock held(*store_, internal::kUserKv, "a");
  ASSERT_TRUE(held.held());
  // Passed over at once, not waited for.
  EXPECT_EQ(0u, LockWaitsDuring([&] { EXPECT_EQ(1u, SweepKeys()); }));
  held.Release();
  // The first sweep took "b" alone; "a" becomes removable once its row lock is released.
  EXPECT_EQ(1u, SweepKeys());
  EXPECT_EQ(0u, CountKeys());
}

TEST_P(KeySweepTest, ClosedStoreAndNullOut) {
  Store never_opened{Options()};
  uint64_t n = 0;
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.SweepKeys(&n).ToString());
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.Compact().ToString());
  Open();
  EXPECT_EQ("Invalid argument: removed is null",
            store_->SweepKeys(nullptr).ToString());
}

// Bytes of the database's table and log files.
uintmax_t DataBytes(const std::string& dir) {
  uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".sst" || ext == ".log" || ext == ".blob") {
      total += entry.file_size();
    }
  }
  return total;
}

TEST_F(KeySweepFixture, CompactReturnsTheSpaceOfEvictedObjects) {
  env_.options.default_ttl_seconds = 0;
  Open();
  // Random bytes neither compress nor repeat between values, so 1000 values of 4096 bytes take
  // about 4,096,000 bytes on disk, just above the floor asserted below. The fixed seed gives every
  // run the same data.
  std::mt19937_64 random(7);
  std::string value(4096, '\0');
  for (int i = 0; i < 1000; ++i) {
    for (char& c : value) c = static_cast<char>(random());
    Put("k" + std::to_string(i), value);
  }
  // Compacting before the baseline is measured keeps the later drop from being mere tidying of
  // freshly written data.
  ASSERT_TRUE(store_->Compact().ok());
  const uintmax_t full = DataBytes(location());
  ASSERT_GT(full, 4'000'000u);
  uint64_t evicted = 0;
  ASSERT_TRUE(store_->EvictLRU(0, &evicted).ok());
  ASSERT_EQ(1000u, evicted);
  EXPECT_EQ(1000u, SweepKeys());
  ASSERT_TRUE(store_->Compact().ok());
  EXPECT_LT(DataBytes(location()), full / 20);
  Open();  // the compacted store reopens empty
  EXPECT_EQ(0u, CountKeys());
}

INSTANTIATE_TEST_SUITE_P(Backends, KeySweepTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel::test
