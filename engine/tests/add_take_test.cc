// Add and Take: what they do to each state a key can be in, and how they
// meet a concurrent writer. A transaction held open by the test keeps the
// key locked while the operation runs in a thread; the test commits it
// once the operation has begun (its calls counter moved), so the writer
// the operation races always commits in the middle of it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "records/object_ops.h"
#include "support/backends.h"
#include "support/row_lock.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

using test::GetString;
using test::ObjectIdOf;
using test::RefcountOf;

constexpr uint64_t kTtlSeconds = 60;

// The states a key can be in before the call, set up on a store with a TTL.
enum class KeyState { kMissing, kLive, kExpired, kObjectRemoved };

class AddTakeFixture : public test::StoreTest {
 protected:
  void SetUp() override {
    env_.options.default_ttl_seconds = kTtlSeconds;
    // Long enough that a call waiting on the test's lock never gives up.
    env_.options.lock_timeout_ms = 10'000;
    Open();
  }

  // Leaves "k" in `state`, naming "old" unless missing.
  void Arrange(KeyState state) {
    if (state == KeyState::kMissing) return;
    Put("k", "old");
    if (state == KeyState::kExpired) env_.clock.AdvanceSeconds(kTtlSeconds + 1);
    if (state == KeyState::kObjectRemoved) {
      uint64_t evicted = 0;
      ASSERT_TRUE(store_->EvictLRU(0, &evicted).ok());
      ASSERT_EQ(1u, evicted);
    }
  }

  // Waits until counter `name` has counted `calls` calls.
  void AwaitCalls(const std::string& name, int64_t calls = 1) {
    for (int i = 0; i < 10'000 && env_.metrics->CounterTotal(name) < calls;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(calls, env_.metrics->CounterTotal(name));
  }

  // Stages in `lock`'s transaction what a Put of "k" naming the object of
  // `donor` would write: the key and the two counts.
  void StagePutOfK(const test::RowLock& lock, const std::string& donor) {
    const std::string new_id = ObjectIdOf(*store_, donor);
    const std::string old_id = ObjectIdOf(*store_, "k");
    const internal::Family refcount = internal::Family::kRefcount;
    ASSERT_TRUE(lock.txn()
                    ->Put(internal::Family::kUserKv, "k",
                          new_id)
                    .ok());
    uint64_t count = 0;
    ASSERT_TRUE(
        internal::AdjustRefcount(lock.txn(), refcount, new_id, +1, &count)
            .ok());
    if (!old_id.empty()) {
      ASSERT_TRUE(
          internal::AdjustRefcount(lock.txn(), refcount, old_id, -1, &count)
              .ok());
    }
  }
};

using AddTakeTest = test::OnEachBackend<AddTakeFixture>;

struct AddCase {
  const char* name;
  KeyState state;
  bool added;
  const char* value_after;
};

class AddStatesTest
    : public test::OnEachBackendWith<AddTakeFixture, AddCase> {};

TEST_P(AddStatesTest, AddsOnlyWhereGetFindsNoValue) {
  const AddCase& c = TestCase();
  Arrange(c.state);
  bool added = !c.added;
  std::string present;
  rocksdb::Status s = store_->Add("k", "new", &added, &present);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(c.added, added);
  EXPECT_EQ(c.value_after, present);
  EXPECT_EQ(c.value_after, GetString(*store_, "k"));
  EXPECT_EQ(std::vector<std::string>(), Problems(/*allow_dangling_keys=*/true));
}

INSTANTIATE_TEST_SUITE_P(
    KeyStates, AddStatesTest,
    test::EachBackendWith(testing::Values(AddCase{"Missing", KeyState::kMissing, true, "new"},
                    AddCase{"Live", KeyState::kLive, false, "old"},
                    AddCase{"Expired", KeyState::kExpired, true, "new"},
                    AddCase{"ObjectRemoved", KeyState::kObjectRemoved, true,
                            "new"})),
    test::CaseOnBackendName<AddCase>(
    [](const testing::TestParamInfo<AddCase>& info) {
      return std::string(info.param.name);
    }));

struct TakeCase {
  const char* name;
  KeyState state;
  bool found;
};

class TakeStatesTest
    : public test::OnEachBackendWith<AddTakeFixture, TakeCase> {};

// Where Get finds nothing, Take finds nothing and removes nothing.
TEST_P(TakeStatesTest, TakesWhatGetWouldRead) {
  const TakeCase& c = TestCase();
  Arrange(c.state);
  const std::string id_before = ObjectIdOf(*store_, "k");
  std::string value = "untouched";
  rocksdb::Status s = store_->Take("k", &value);
  EXPECT_EQ(c.found, s.ok()) << s.ToString();
  EXPECT_EQ(!c.found, s.IsNotFound()) << s.ToString();
  EXPECT_EQ(c.found ? "old" : "untouched", value);
  EXPECT_EQ(c.found ? "" : id_before, ObjectIdOf(*store_, "k"));
  EXPECT_EQ(std::vector<std::string>(), Problems(/*allow_dangling_keys=*/true));
}

INSTANTIATE_TEST_SUITE_P(
    KeyStates, TakeStatesTest,
    test::EachBackendWith(testing::Values(TakeCase{"Missing", KeyState::kMissing, false},
                    TakeCase{"Live", KeyState::kLive, true},
                    TakeCase{"Expired", KeyState::kExpired, false},
                    TakeCase{"ObjectRemoved", KeyState::kObjectRemoved, false})),
    test::CaseOnBackendName<TakeCase>(
    [](const testing::TestParamInfo<TakeCase>& info) {
      return std::string(info.param.name);
    }));

TEST_P(AddTakeTest, AddSharesEqualContentAndTakeReleasesIt) {
  Put("a", "shared");
  bool added = false;
  ASSERT_TRUE(store_->Add("b", "shared", &added).ok());
  ASSERT_TRUE(added);
  const std::string id = ObjectIdOf(*store_, "a");
  EXPECT_EQ(id, ObjectIdOf(*store_, "b"));
  EXPECT_EQ(2, RefcountOf(*store_, id));

  std::string value;
  ASSERT_TRUE(store_->Take("a", &value).ok());
  EXPECT_EQ("shared", value);
  EXPECT_EQ(1, RefcountOf(*store_, id));
  ASSERT_TRUE(store_->Take("b", &value).ok());
  EXPECT_EQ(-1, RefcountOf(*store_, id));  // reclaimed with the last key
  EXPECT_EQ(std::vector<std::string>(), Problems());
}

struct StoredValueCase {
  const char* name;
  NormalizationMode mode;
  const char* stored_before;  // under another key; null for nothing
  const char* added;
  const char* expected;  // what Add hands back, and Get then reads
};

class AddStoredValueTest
    : public test::OnEachBackendWith<AddTakeFixture, StoredValueCase> {
};

// An Add that stores hands back what the key then holds: under
// normalization, the spelling of the object it came to share.
TEST_P(AddStoredValueTest, HandsBackWhatTheKeyHolds) {
  const StoredValueCase& c = TestCase();
  env_.options.normalization_mode = c.mode;
  Open();
  if (c.stored_before != nullptr) Put("first", c.stored_before);
  bool added = false;
  std::string held;
  ASSERT_TRUE(store_->Add("second", c.added, &added, &held).ok());
  EXPECT_TRUE(added);
  EXPECT_EQ(c.expected, held);
  EXPECT_EQ(c.expected, GetString(*store_, "second"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddStoredValueTest,
    test::EachBackendWith(testing::Values(
        StoredValueCase{"NewObject", NormalizationMode::ASCII, nullptr,
                        "hello world", "hello world"},
        StoredValueCase{"SharedExactly", NormalizationMode::NONE,
                        "hello world", "hello world", "hello world"},
        StoredValueCase{"SharedOtherSpelling", NormalizationMode::ASCII,
                        "Hello  World", "hello world", "Hello  World"})),
    test::CaseOnBackendName<StoredValueCase>(
    [](const testing::TestParamInfo<StoredValueCase>& info) {
      return info.param.name;
    }));

TEST_P(AddTakeTest, ReportUnderTheirOwnNames) {
  bool added = false;
  ASSERT_TRUE(store_->Add("k", "v", &added).ok());
  ASSERT_TRUE(store_->Add("k", "w", &added).ok());
  std::string value;
  ASSERT_TRUE(store_->Take("k", &value).ok());
  EXPECT_TRUE(store_->Take("k", &value).IsNotFound());
  const test::RecordingMetrics& metrics = *env_.metrics;
  EXPECT_EQ(2, metrics.CounterTotal("vantorel.add.calls"));
  EXPECT_EQ(2, metrics.CounterTotal("vantorel.add.ok_total"));
  EXPECT_EQ(1, metrics.CounterTotal("vantorel.add.object_created_total"));
  EXPECT_EQ(1, metrics.CounterTotal("vantorel.add.present_total"));
  EXPECT_EQ(2, metrics.CounterTotal("vantorel.take.calls"));
  EXPECT_EQ(1, metrics.CounterTotal("vantorel.take.ok_total"));
  EXPECT_EQ(1, metrics.CounterTotal("vantorel.take.not_found_total"));
  EXPECT_EQ(0, metrics.CounterTotal("vantorel.put.calls"));
  EXPECT_EQ(0, metrics.CounterTotal("vantorel.delete.calls"));
  EXPECT_EQ((std::vector<std::string>{"span vantorel.Add", "span vantorel.Add",
                                      "span vantorel.Take",
                                      "span vantorel.Take"}),
            env_.tracer->LinesOfKind("span"));
}

TEST_P(AddTakeTest, NullOutputsAreArgumentErrors) {
  EXPECT_EQ("Invalid argument: added is null",
            store_->Add("k", "v", nullptr).ToString());
  EXPECT_EQ("Invalid argument: value is null",
            store_->Take("k", nullptr).ToString());
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "k"));
}

// A writer holding the absent key's lock commits first: Add then finds its
// value and keeps it.
TEST_P(AddTakeTest, AddWaitingOnAWriterSeesItsValue) {
  Put("donor", "winner");
  test::RowLock lock(*store_, internal::kUserKv, "k");
  ASSERT_TRUE(lock.held());
  StagePutOfK(lock, "donor");
  bool added = true;
  std::string present;
  rocksdb::Status s;
  std::thread adder([&] { s = store_->Add("k", "loser", &added, &present); });
  AwaitCalls("vantorel.add.calls");
  ASSERT_TRUE(lock.Commit().ok());
  adder.join();
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_FALSE(added);
  EXPECT_EQ("winner", present);
  EXPECT_EQ("winner", GetString(*store_, "k"));
  EXPECT_EQ(std::vector<std::string>(), Problems());
}

// Take waiting on a writer of its key takes the value that writer stored,
// never the one it replaced.
TEST_P(AddTakeTest, TakeWaitingOnAWriterTakesItsValue) {
  Put("k", "old");
  Put("keep", "old");  // the staged put leaves "old" referenced: no orphan
  Put("donor", "new");
  test::RowLock lock(*store_, internal::kUserKv, "k");
  ASSERT_TRUE(lock.held());
  StagePutOfK(lock, "donor");
  std::string value;
  rocksdb::Status s;
  std::thread taker([&] { s = store_->Take("k", &value); });
  AwaitCalls("vantorel.take.calls");
  ASSERT_TRUE(lock.Commit().ok());
  taker.join();
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ("new", value);
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "k"));
  EXPECT_EQ(1, RefcountOf(*store_, ObjectIdOf(*store_, "donor")));
  EXPECT_EQ(std::vector<std::string>(), Problems());
}

// Callers queued on one absent key: exactly one adds (or takes), every
// other sees the winner's value (or nothing).
TEST_P(AddTakeTest, CallersQueuedOnOneKeyHaveOneWinner) {
  constexpr int kCallers = 4;
  std::vector<std::string> seen(kCallers);
  std::vector<char> added(kCallers, 0);
  std::vector<rocksdb::Status> statuses(kCallers);
  {
    test::RowLock lock(*store_, internal::kUserKv, "k");
    ASSERT_TRUE(lock.held());
    std::vector<std::thread> adders;
    for (int i = 0; i < kCallers; ++i) {
      adders.emplace_back([&, i] {
        bool was_added = false;
        statuses[i] = store_->Add("k", "v" + std::to_string(i), &was_added,
                                  &seen[i]);
        added[i] = was_added;
      });
    }
    AwaitCalls("vantorel.add.calls", kCallers);
    lock.Release();
    for (std::thread& adder : adders) adder.join();
  }
  const std::string stored = GetString(*store_, "k");
  int winners = 0;
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(statuses[i].ok()) << statuses[i].ToString();
    winners += added[i];
    EXPECT_EQ(added[i] ? "v" + std::to_string(i) : stored,
              added[i] ? stored : seen[i]);
  }
  EXPECT_EQ(1, winners);

  std::vector<std::string> taken(kCallers);
  std::vector<std::thread> takers;
  for (int i = 0; i < kCallers; ++i) {
    takers.emplace_back(
        [&, i] { statuses[i] = store_->Take("k", &taken[i]); });
  }
  for (std::thread& taker : takers) taker.join();
  int takes = 0;
  for (int i = 0; i < kCallers; ++i) {
    if (statuses[i].ok()) {
      ++takes;
      EXPECT_EQ(stored, taken[i]);
    } else {
      EXPECT_TRUE(statuses[i].IsNotFound()) << statuses[i].ToString();
    }
  }
  EXPECT_EQ(1, takes);
  EXPECT_EQ(std::vector<std::string>(), Problems());
}

INSTANTIATE_TEST_SUITE_P(Backends, AddTakeTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel
