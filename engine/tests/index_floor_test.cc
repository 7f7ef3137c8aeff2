// Index floors: where scans of the expiry and LRU indexes start, raised past
// what a scan removed and lowered by writes below it, so that later scans
// step over no tombstone and miss no entry.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cache/index_floor.h"
#include "rocksdb/perf_context.h"
#include "rocksdb/perf_level.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "util/sync_point.h"
#include "vantorel/store.h"

namespace vantorel::test {
namespace {

using internal::IndexFloor;

TEST(IndexFloorTest, RisesToTheFirstEntryLeftAndNoFurtherThanTheScansClock) {
  IndexFloor floor;
  EXPECT_EQ(0u, floor.BeginScan(100).start_us);
  floor.EndScan(floor.BeginScan(100), 40);
  EXPECT_EQ(40u, floor.BeginScan(100).start_us);
  floor.EndScan(floor.BeginScan(100), UINT64_MAX);
  EXPECT_EQ(101u, floor.BeginScan(100).start_us);
  floor.EndScan(floor.BeginScan(50), UINT64_MAX);  // never lowers it
  EXPECT_EQ(101u, floor.BeginScan(100).start_us);
}

TEST(IndexFloorTest, AnEntryAddedBelowItLowersIt) {
  IndexFloor floor;
  floor.EndScan(floor.BeginScan(100), UINT64_MAX);
  floor.Added(500);  // after every scan's clock: above any floor
  EXPECT_EQ(101u, floor.BeginScan(100).start_us);
  floor.Added(30);
  EXPECT_EQ(30u, floor.BeginScan(100).start_us);
}

TEST(IndexFloorTest, AnEntryAddedDuringAScanKeepsThatScanFromRaisingIt) {
  IndexFloor floor;
  const IndexFloor::Scan scan = floor.BeginScan(100);
  floor.Added(100);  // committed after the scan's iterator: unseen
  floor.EndScan(scan, UINT64_MAX);
  EXPECT_EQ(0u, floor.BeginScan(100).start_us);
  const IndexFloor::Scan later = floor.BeginScan(100);
  floor.Added(101);  // after the scan's clock: no scan sets a floor above it
  floor.EndScan(later, UINT64_MAX);
  EXPECT_EQ(101u, floor.BeginScan(100).start_us);
}

PutOptions At(uint64_t expire_at_us) {
  PutOptions options;
  options.expire_at_us = expire_at_us;
  return options;
}

class ScanFloorTest : public StoreTest {
 protected:
  void SetUp() override {
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
  }
  void TearDown() override {
    internal::ClearSyncPoints();
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
  }

  uint64_t Now() { return env_.clock.WallClockMicros(); }

  uint64_t ExpireKeys() {
    uint64_t removed = 0;
    EXPECT_TRUE(store_->ExpireKeys(&removed).ok());
    return removed;
  }

  // Deletion markers the calling thread's iterators stepped over in `run`.
  template <typename Run>
  uint64_t TombstonesSteppedOver(Run run) {
    rocksdb::get_perf_context()->Reset();
    run();
    return rocksdb::get_perf_context()->internal_delete_skipped_count;
  }

  void PutExpiring(int count, uint64_t expire_at_us) {
    for (int i = 0; i < count; ++i) {
      const std::string key = "k" + std::to_string(i);
      ASSERT_TRUE(store_->Put(key, key, At(expire_at_us)).ok());
    }
  }
};

TEST_F(ScanFloorTest, ExpireKeysStartsPastTheKeysItRemoved) {
  Open();
  PutExpiring(1000, Now() + 10);
  env_.clock.AdvanceSeconds(1);
  ASSERT_TRUE(store_->Put("later", "v", At(Now() + 60'000'000)).ok());
  EXPECT_EQ(1000u, ExpireKeys());
  EXPECT_EQ(0u, TombstonesSteppedOver([&] { EXPECT_EQ(0u, ExpireKeys()); }));
  env_.clock.AdvanceSeconds(61);
  EXPECT_EQ(1u, ExpireKeys());
}

TEST_F(ScanFloorTest, ExpireKeysFindsAKeyWrittenBelowItsFloor) {
  Open();
  PutExpiring(10, Now() + 10);
  env_.clock.AdvanceSeconds(1);
  EXPECT_EQ(10u, ExpireKeys());
  // An expiry already passed, written once the floor is past it.
  ASSERT_TRUE(store_->Put("past", "v", At(Now() - 500'000)).ok());
  EXPECT_EQ(1u, ExpireKeys());
}

TEST_F(ScanFloorTest, ExpireKeysFindsAKeyCommittedBelowItsFloorDuringARun) {
  Open();
  PutExpiring(10, Now() + 10);
  env_.clock.AdvanceSeconds(1);
  // Committed while a run walks the index, after its chunk was read.
  internal::SetSyncPoint("ExpireKeys:ChunkRead", [&] {
    internal::ClearSyncPoint("ExpireKeys:ChunkRead");
    ASSERT_TRUE(store_->Put("racer", "v", At(Now() - 500'000)).ok());
  });
  EXPECT_EQ(10u, ExpireKeys());
  EXPECT_EQ(1u, ExpireKeys());
  EXPECT_TRUE(Problems().empty());
}

TEST_F(ScanFloorTest, EvictLRUStartsPastTheObjectsItEvicted) {
  Open();
  for (int i = 0; i < 300; ++i) {
    Put("k" + std::to_string(i), "value-" + std::to_string(1000 + i));
    env_.clock.AdvanceMicros(1);
  }
  const uint64_t each = std::string("value-1000").size();
  uint64_t evicted = 0;
  ASSERT_TRUE(
      store_->EvictLRU(store_->GetTotalStoreBytes() - 200 * each, &evicted)
          .ok());
  EXPECT_EQ(200u, evicted);
  EXPECT_EQ(0u, TombstonesSteppedOver([&] {
              ASSERT_TRUE(store_->EvictLRU(store_->GetTotalStoreBytes() - 1,
                                           &evicted)
                              .ok());
            }));
  EXPECT_EQ(1u, evicted);
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "k200"));
  EXPECT_EQ("value-1201", GetString(*store_, "k201"));
}

TEST_F(ScanFloorTest, EvictLRUFindsAnObjectCreatedBelowItsFloor) {
  Open();
  Put("a", "value-a");
  env_.clock.AdvanceSeconds(10);
  Put("b", "value-b");
  uint64_t evicted = 0;
  ASSERT_TRUE(
      store_->EvictLRU(store_->GetTotalStoreBytes() - 1, &evicted).ok());
  EXPECT_EQ(1u, evicted);  // a
  // A clock set back: the new object is the least recently accessed.
  env_.clock.Set(Now() - 20'000'000);
  Put("c", "value-c");
  ASSERT_TRUE(
      store_->EvictLRU(store_->GetTotalStoreBytes() - 1, &evicted).ok());
  EXPECT_EQ(1u, evicted);
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "c"));
  EXPECT_EQ("value-b", GetString(*store_, "b"));
}

}  // namespace
}  // namespace vantorel::test
