// Interrupting the long operations: each stops at the step where its
// control was interrupted, returns the interrupted kind with the counts of
// what it did, and leaves a sound store whose next run finishes the work.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/store_fixture.h"
#include "util/sync_point.h"
#include "vantorel/failure.h"
#include "vantorel/operation_control.h"
#include "vantorel/store.h"

namespace vantorel::test {
namespace {

// Drives the store's long operations through an OperationControl that is interrupted partway,
// before the start, or from another thread. A table of cases pairs a preparation, which leaves
// work for the operation, with a call that fits the operation to one signature and one progress
// count. The fixture opens and prepares the store before a test body runs, and a sync point hook
// then interrupts the control when its step count reaches a fixed value. A second run without a
// control shows that work was left and can be done. RecountBytes and Compact have no progress
// count and are tested outside the table.
constexpr int kObjects = 20;
// Interrupted at this step, the operation has done a few steps of many.
constexpr uint64_t kInterruptAtStep = 4;

using Run = std::function<rocksdb::Status(Store& store, OperationControl*,
                                          uint64_t* done)>;

// `name` is the test's suffix and also the start of the expected status text, as in "Sweep
// interrupted", so it has to match what the operation reports.
struct Case {
  const char* name;
  // Writes what the operation works on: `kObjects` of it.
  std::function<void(Store& store, FakeClock& clock)> prepare;
  Run run;
};

// Each key gets a value of its own, "value k0" to "value k19", because keys with equal values
// would share one object and leave fewer than `kObjects` to work on.
void PutDistinct(Store& store, const PutOptions& expiry = {}) {
  for (int i = 0; i < kObjects; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(store.Put(key, "value " + key, expiry).ok());
  }
}

// Leaves unreferenced objects only while gc is off, so callers turn `enable_gc` off before they
// open the store.
void Orphans(Store& store, FakeClock&) {
  PutDistinct(store);
  for (int i = 0; i < kObjects; ++i) {
    ASSERT_TRUE(store.Delete("k" + std::to_string(i)).ok());
  }
}

void ExpiredKeys(Store& store, FakeClock& clock) {
  PutOptions expiry;
  expiry.ttl = std::chrono::seconds(1);
  PutDistinct(store, expiry);
  // Two seconds against a ttl of one puts all 20 keys past their expiry.
  clock.AdvanceSeconds(2);
}

// Keys whose objects eviction removed.
void GhostKeys(Store& store, FakeClock&) {
  PutDistinct(store);
  uint64_t evicted = 0;
  // A target of zero bytes asks for all objects to go, so no key keeps its value.
  ASSERT_TRUE(store.EvictLRU(0, &evicted).ok());
}

void OldObjects(Store& store, FakeClock& clock) {
  PutDistinct(store);
  // Gives the objects an age, so that the Prune case finds some to remove. EvictLRU and Verify
  // only need the objects to be there.
  clock.AdvanceSeconds(100);
}

const Case kCases[] = {
    {"Sweep", Orphans,
     [](Store& store, OperationControl* control, uint64_t* done) {
       // Sweep counts expired keys apart from objects. The prepared keys had no expiry, so only
       // the object count serves as progress.
       uint64_t expired = 0;
       return store.Sweep(done, &expired, control);
     }},
    {"ExpireKeys", ExpiredKeys,
     [](Store& store, OperationControl* control, uint64_t* done) {
       return store.ExpireKeys(done, control);
     }},
    {"SweepKeys", GhostKeys,
     [](Store& store, OperationControl* control, uint64_t* done) {
       return store.SweepKeys(done, control);
     }},
    {"Prune", OldObjects,
     [](Store& store, OperationControl* control, uint64_t* done) {
       return store.Prune(50, 0, done, control);
     }},
    {"EvictLRU", OldObjects,
     [](Store& store, OperationControl* control, uint64_t* done) {
       return store.EvictLRU(0, done, control);
     }},
    {"Verify", OldObjects,
     [](Store& store, OperationControl* control, uint64_t* done) {
       // Verify has no count of its own to return, so the keys and objects in its report are added
       // up, also when it was interrupted.
       VerifyReport report;
       rocksdb::Status s = store.Verify(true, &report, control);
       *done = report.keys_checked + report.objects_checked;
       return s;
     }},
};

class InterruptionTest : public StoreTest,
                         public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    env_.options.enable_gc = false;  // deleted keys leave orphans
    Open();
    GetParam().prepare(*store_, env_.clock);
  }
  void TearDown() override { internal::ClearSyncPoints(); }

  // Runs the case with a control interrupted at `kInterruptAtStep`.
  rocksdb::Status RunInterrupted(uint64_t* done) {
    OperationControl control;
    // The hook runs inside the operation's own step check. Interrupting there at step 4 must take
    // effect in that same check, which is why the count is still expected to be 4 afterwards.
    internal::SetSyncPoint("OperationControl:Step", [&control] {
      if (control.steps() == kInterruptAtStep) control.Interrupt();
    });
    rocksdb::Status s = GetParam().run(*store_, &control, done);
    // The hook holds a reference to the local `control`, so it has to be removed before this
    // method returns.
    internal::ClearSyncPoints();
    EXPECT_EQ(kInterruptAtStep, control.steps());
    return s;
  }
};

TEST_P(InterruptionTest, StopsAtTheStepAndTheNextRunFinishes) {
  uint64_t first = 0;
  const rocksdb::Status s = RunInterrupted(&first);
  EXPECT_EQ(FailureKind::kInterrupted, KindOf(s)) << s.ToString();
  EXPECT_TRUE(s.IsIncomplete());
  EXPECT_EQ(std::string(GetParam().name) + " interrupted", s.getState());
  EXPECT_LT(first, static_cast<uint64_t>(kObjects));
  // Dangling keys are allowed because the SweepKeys and EvictLRU cases leave keys whose objects
  // are already evicted.
  EXPECT_TRUE(Problems(/*allow_dangling_keys=*/true).empty());

  uint64_t rest = 0;
  ASSERT_TRUE(GetParam().run(*store_, nullptr, &rest).ok());
  // Asks only for some work, not for `first + rest == kObjects`, since Verify starts over and
  // counts again what it had checked.
  EXPECT_GT(rest, 0u);
}

TEST_P(InterruptionTest, InterruptedBeforeItStartsDoesNothing) {
  OperationControl control;
  control.Interrupt();
  uint64_t done = 0;
  EXPECT_EQ(FailureKind::kInterrupted,
            KindOf(GetParam().run(*store_, &control, &done)));
  EXPECT_EQ(0u, done);
}

INSTANTIATE_TEST_SUITE_P(
    LongOperations, InterruptionTest, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

class InterruptionWholeStoreTest : public StoreTest {};

TEST_F(InterruptionWholeStoreTest, RecountKeepsTheTotalAndCompactStops) {
  Open();
  PutDistinct(*store_);
  const uint64_t tracked = store_->GetTotalStoreBytes();
  OperationControl control;
  control.Interrupt();
  // An arbitrary starting value: finding it unchanged shows that an interrupted recount does not
  // write a partial total.
  uint64_t total = 12345;
  EXPECT_EQ(FailureKind::kInterrupted,
            KindOf(store_->RecountBytes(&total, &control)));
  EXPECT_EQ(12345u, total);
  EXPECT_EQ(tracked, store_->GetTotalStoreBytes());
  // The control stays interrupted after the recount, so the same one stops Compact as well.
  EXPECT_EQ(FailureKind::kInterrupted, KindOf(store_->Compact(&control)));
  EXPECT_TRUE(store_->Compact().ok());
  EXPECT_TRUE(Problems().empty());
}

// Another thread interrupts while the operation waits in its second step's
// check, which then stops it.
TEST_F(InterruptionWholeStoreTest, InterruptedFromAnotherThread) {
  env_.options.enable_gc = false;
  Open();
  Orphans(*store_, env_.clock);
  OperationControl control;
  std::promise<void> reached;
  std::promise<void> interrupted;
  std::shared_future<void> interrupted_done = interrupted.get_future().share();
  internal::SetSyncPoint("OperationControl:Step", [&] {
    // Only the second step may pass, since a promise can be set just once and a second `set_value`
    // would throw.
    if (control.steps() != 2) return;
    reached.set_value();
    // Holding the operation here until Interrupt has returned fixes the order of the two threads,
    // so the test does not depend on timing.
    interrupted_done.wait();
  });
  std::thread interrupter([&] {
    reached.get_future().wait();
    control.Interrupt();
    interrupted.set_value();
  });
  uint64_t removed = 0;
  uint64_t expired = 0;
  const rocksdb::Status s = store_->Sweep(&removed, &expired, &control);
  interrupter.join();
  internal::ClearSyncPoints();
  EXPECT_EQ(FailureKind::kInterrupted, KindOf(s));
  EXPECT_EQ(2u, control.steps());
  EXPECT_EQ(0u, removed);  // stopped in the scan, before any removal
  EXPECT_TRUE(Problems().empty());
}

}  // namespace
}  // namespace vantorel::test
