// The tracked key count (CountKeysTracked) agrees with a scan (CountKeys)
// after every operation that creates or removes keys, however the first
// count and the writers interleave.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/backends.h"
#include "support/store_fixture.h"
#include "support/test_util.h"
#include "util/sync_point.h"
#include "vantorel/store.h"
#include "vantorel/write_batch.h"

namespace vantorel::test {
namespace {

constexpr uint64_t kSecond = 1'000'000;

class KeyCountFixture : public StoreTest {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { internal::ClearSyncPoints(); }

  // "<tracked> <scanned>", so a mismatch shows both.
  std::string Counts() const {
    uint64_t tracked = 0;
    uint64_t scanned = 0;
    rocksdb::Status s = store_->CountKeysTracked(&tracked);
    if (!s.ok()) return s.ToString();
    EXPECT_TRUE(store_->CountKeys(&scanned).ok());
    return std::to_string(tracked) + " " + std::to_string(scanned);
  }
  static std::string Same(int n) {
    return std::to_string(n) + " " + std::to_string(n);
  }
};

using KeyCountTest = test::OnEachBackend<KeyCountFixture>;

// One step of a scenario and the key count after it.
struct Step {
  const char* name;
  std::function<void(Store&, FakeClock&)> run;
  int keys_after;
};

void Ok(const rocksdb::Status& s) { ASSERT_TRUE(s.ok()) << s.ToString(); }

const std::vector<Step>& Scenario() {
  static const std::vector<Step> steps = {
      {"put_new", [](Store& s, FakeClock&) { Ok(s.Put("a", "1")); }, 1},
      {"put_same_value", [](Store& s, FakeClock&) { Ok(s.Put("a", "1")); }, 1},
      {"put_overwrite", [](Store& s, FakeClock&) { Ok(s.Put("a", "2")); }, 1},
      {"put_shared_value", [](Store& s, FakeClock&) { Ok(s.Put("b", "2")); },
       2},
      {"delete", [](Store& s, FakeClock&) { Ok(s.Delete("b")); }, 1},
      {"delete_missing",
       [](Store& s, FakeClock&) { EXPECT_TRUE(s.Delete("b").IsNotFound()); },
       1},
      {"add_new",
       [](Store& s, FakeClock&) {
         bool added = false;
         Ok(s.Add("c", "3", &added));
         EXPECT_TRUE(added);
       },
       2},
      {"add_present",
       [](Store& s, FakeClock&) {
         bool added = true;
         Ok(s.Add("c", "4", &added));
         EXPECT_FALSE(added);
       },
       2},
      {"take",
       [](Store& s, FakeClock&) {
         std::string value;
         Ok(s.Take("c", &value));
       },
       1},
      {"write_batch",
       [](Store& s, FakeClock&) {
         WriteBatch batch;
         batch.Put("d", "5");
         batch.Put("e", "5");
         batch.Put("a", "6");  // an overwrite
         batch.Put("f", "7");
         batch.Delete("f");  // created and removed in one batch
         batch.Delete("d");
         Ok(s.Write(batch));
       },
       2},
      {"write_batch_failing",
       [](Store& s, FakeClock&) {
         WriteBatch batch;
         batch.Put("g", "8");
         batch.Delete("missing");
         EXPECT_TRUE(s.Write(batch).IsNotFound());
       },
       2},
      {"expire_keys",
       [](Store& s, FakeClock& clock) {
         PutOptions expiry;
         expiry.ttl = std::chrono::seconds(1);
         Ok(s.Put("h", "9", expiry));
         Ok(s.Put("i", "10", expiry));
         clock.AdvanceSeconds(2);
         uint64_t removed = 0;
         Ok(s.ExpireKeys(&removed));
         EXPECT_EQ(2u, removed);
       },
       2},
      {"sweep_keys_after_eviction",
       [](Store& s, FakeClock&) {
         uint64_t evicted = 0;
         Ok(s.RecountBytes(&evicted));
         Ok(s.EvictLRU(0, &evicted));  // keys stay, naming nothing
         uint64_t removed = 0;
         Ok(s.SweepKeys(&removed));
         EXPECT_EQ(2u, removed);
       },
       0},
  };
  return steps;
}

// Whether the count is established before the scenario or only after the
// step at this index, so each path is seen moving a known count and as
// part of the first scan.
class KeyCountScenarioTest
    : public test::OnEachBackendWith<KeyCountFixture, size_t> {};

TEST_P(KeyCountScenarioTest, AgreesWithTheScanAfterEveryStep) {
  const size_t first_count_after = TestCase();
  if (first_count_after == 0) EXPECT_EQ(Same(0), Counts());
  for (size_t i = 0; i < Scenario().size(); ++i) {
    const Step& step = Scenario()[i];
    step.run(*store_, env_.clock);
    if (i + 1 >= first_count_after) {
      EXPECT_EQ(Same(step.keys_after), Counts()) << "after " << step.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FirstCount, KeyCountScenarioTest,
                         test::EachBackendWith(testing::Values(0, 1, 5, 10, 13)),
                         test::CaseOnBackendName<size_t>(
    [](const testing::TestParamInfo<size_t>& info) {
                           return "after_step_" + std::to_string(info.param);
                         }));

TEST_P(KeyCountTest, CountsTheStoreAsOpenedAgain) {
  Put("a", "1");
  Put("b", "1");
  Open();
  EXPECT_EQ(Same(2), Counts());
  Put("c", "1");
  EXPECT_EQ(Same(3), Counts());
}

// Writers that commit between the first count's snapshot and the end of
// its scan are counted once: by their moves, not by the scan.
TEST_F(KeyCountFixture, CommitsDuringTheFirstScanCountOnce) {
  Put("a", "1");
  Put("b", "1");
  Put("c", "1");
  internal::SetSyncPoint("KeyCount:AfterSnapshot", [this] {
    internal::ClearSyncPoint("KeyCount:AfterSnapshot");
    EXPECT_TRUE(store_->Put("d", "2").ok());
    EXPECT_TRUE(store_->Delete("a").ok());
    WriteBatch batch;
    batch.Put("e", "3");
    batch.Delete("b");
    batch.Put("f", "3");
    EXPECT_TRUE(store_->Write(batch).ok());
  });
  EXPECT_EQ(Same(4), Counts());
}

// A commit that changes the keys and is still applying its move when the
// first count begins: the count waits for it instead of taking a snapshot
// that holds the commit and a move total that lacks it.
TEST_F(KeyCountFixture, FirstCountWaitsForACommitInFlight) {
  Put("a", "1");
  std::mutex mu;
  std::condition_variable cv;
  bool counter_snapshotted = false;
  uint64_t counted = 0;
  std::thread counter;
  internal::SetSyncPoint("KeyCount:AfterSnapshot", [&] {
    std::lock_guard<std::mutex> lock(mu);
    counter_snapshotted = true;
    cv.notify_all();
  });
  internal::SetSyncPoint("KeyCount:Committed", [&] {
    internal::ClearSyncPoint("KeyCount:Committed");
    counter = std::thread(
        [&] { EXPECT_TRUE(store_->CountKeysTracked(&counted).ok()); });
    // Bounded: a counter that passes the gate now would be the fault.
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(200),
                             [&] { return counter_snapshotted; }));
  });
  Put("b", "2");
  counter.join();
  EXPECT_EQ(2u, counted);
  EXPECT_EQ(Same(2), Counts());
}

// Threads writing and deleting keys of their own while others read the
// count: at the end the count is the scan's.
TEST_P(KeyCountTest, ConcurrentWritersNeverCorruptTheCount) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        EXPECT_TRUE(store_->Put(key, "v" + std::to_string(i % 7)).ok());
        EXPECT_TRUE(store_->Put(key, "w").ok());
        if (i % 2 == 0) EXPECT_TRUE(store_->Delete(key).ok());
        if (i % 50 == 0) {
          uint64_t count = 0;
          EXPECT_TRUE(store_->CountKeysTracked(&count).ok());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(Same(kThreads * kKeys / 2), Counts());
}

TEST_F(KeyCountFixture, ReadOnlyStoreCountsAgainAfterRefresh) {
  Put("a", "1");
  ASSERT_TRUE(store_->Flush().ok());
  std::unique_ptr<Store> reader;
  Ok(Store::OpenReadOnly(location(), &reader, Options()));
  uint64_t count = 0;
  Ok(reader->CountKeysTracked(&count));
  EXPECT_EQ(1u, count);
  Put("b", "1");
  Put("c", "1");
  ASSERT_TRUE(store_->Flush().ok());
  Ok(reader->CountKeysTracked(&count));
  EXPECT_EQ(1u, count);  // the state at open
  Ok(reader->Refresh());
  Ok(reader->CountKeysTracked(&count));
  EXPECT_EQ(3u, count);
}

INSTANTIATE_TEST_SUITE_P(Backends, KeyCountTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel::test
