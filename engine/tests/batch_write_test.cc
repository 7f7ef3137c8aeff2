// Write applies a batch atomically with the result of applying its
// operations one by one; equal contents fold into one object and a failing
// batch leaves the store as it was.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "codec/format.h"
#include "support/backends.h"
#include "support/consistency.h"
#include "support/row_lock.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "vantorel/store.h"
#include "vantorel/write_batch.h"

namespace vantorel::test {
namespace {

// The store as contents: each key's value, and each referenced content with
// its count; object ids, being random, are left out.
struct ContentView {
  std::map<std::string, std::string> values;
  std::map<std::string, int64_t> counts;
  bool operator==(const ContentView& other) const {
    return values == other.values && counts == other.counts;
  }
};

ContentView ViewOf(const Store& store) {
  ContentView view;
  const auto contents = FamilyContents(store, internal::kObjectStore);
  for (const auto& [key, id] : FamilyContents(store, internal::kUserKv)) {
    view.values[key] = contents.at(id);
  }
  for (const auto& [id, value] : contents) {
    const int64_t count = RefcountOf(store, id);
    if (count > 0) view.counts[value] = count;
  }
  return view;
}

// Every record of every family, to show that nothing changed at all.
std::vector<std::map<std::string, std::string>> AllRecords(const Store& s) {
  std::vector<std::map<std::string, std::string>> records;
  for (size_t f = 0; f < internal::kFamilyCount; ++f) {
    records.push_back(
        FamilyContents(s, static_cast<internal::ColumnFamily>(f)));
  }
  return records;
}

class BatchWriteFixture : public StoreTest {
 protected:
  void SetUp() override { Open(); }

  rocksdb::Status Write(const WriteBatch& batch) {
    return store_->Write(batch);
  }
};

using BatchWriteTest = test::OnEachBackend<BatchWriteFixture>;

TEST_P(BatchWriteTest, EmptyBatchAndClosedStore) {
  EXPECT_TRUE(Write(WriteBatch()).ok());
  EXPECT_EQ(0u, FamilySize(*store_, internal::kUserKv));
  Store never_opened{Options()};
  WriteBatch batch;
  batch.Put("k", "v");
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.Write(batch).ToString());
}

TEST_P(BatchWriteTest, EqualContentsBecomeOneObject) {
  WriteBatch batch;
  batch.Put("a", "same");
  batch.Put("b", "same");
  batch.Put("c", "other");
  ASSERT_TRUE(Write(batch).ok());
  EXPECT_EQ(ObjectIdOf(*store_, "a"), ObjectIdOf(*store_, "b"));
  EXPECT_EQ(2, RefcountOf(*store_, ObjectIdOf(*store_, "a")));
  EXPECT_EQ(2u, FamilySize(*store_, internal::kObjectStore));
  // Counted per value as Put counts them: two creations, one hit.
  EXPECT_EQ(2, env_.metrics->CounterTotal("vantorel.put.object_created_total"));
  EXPECT_EQ(2, env_.metrics->CounterTotal("vantorel.put.dedup_miss_total"));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.put.dedup_hit_total"));
  EXPECT_EQ(std::vector<int64_t>{3},
            env_.metrics->Samples("vantorel.write.operations"));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.write.ok_total"));
  EXPECT_EQ(std::vector<std::string>{}, Problems());
}

struct FoldCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> before;  // puts
  // Operations: a null value is a Delete.
  std::vector<std::pair<const char*, const char*>> batch;
  std::map<std::string, std::string> after;
  size_t objects_after;
};

class BatchFoldTest
    : public test::OnEachBackendWith<BatchWriteFixture, FoldCase> {};

// With gc off, an object created for an overwritten operation would stay
// behind as an orphan: the object counts show none is created.
TEST_P(BatchFoldTest, LastOperationOnAKeyWins) {
  env_.options.enable_gc = false;
  Open();
  const FoldCase& c = TestCase();
  for (const auto& [key, value] : c.before) Put(key, value);
  WriteBatch batch;
  for (const auto& [key, value] : c.batch) {
    if (value == nullptr) {
      batch.Delete(key);
    } else {
      batch.Put(key, value);
    }
  }
  ASSERT_TRUE(Write(batch).ok());
  EXPECT_EQ(c.after, ViewOf(*store_).values);
  EXPECT_EQ(c.objects_after, FamilySize(*store_, internal::kObjectStore));
  EXPECT_EQ(std::vector<std::string>{}, Problems());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchFoldTest,
    test::EachBackendWith(testing::Values(
        FoldCase{"PutTwice", {}, {{"k", "a"}, {"k", "b"}}, {{"k", "b"}}, 1},
        FoldCase{"PutThenDelete", {}, {{"k", "a"}, {"k", nullptr}}, {}, 0},
        FoldCase{"DeleteThenPut",
                 {{"k", "old"}},
                 {{"k", nullptr}, {"k", "new"}},
                 {{"k", "new"}},
                 2},  // "old" stays as the orphan a Delete leaves with gc off
        FoldCase{"MoveContentBetweenKeys",
                 {{"a", "x"}},
                 {{"b", "x"}, {"a", nullptr}},
                 {{"b", "x"}},
                 1},
        FoldCase{"OverwriteWithSameContent",
                 {{"k", "v"}},
                 {{"k", "v"}},
                 {{"k", "v"}},
                 1})),
    test::CaseOnBackendName<FoldCase>(
    [](const testing::TestParamInfo<FoldCase>& info) {
      return info.param.name;
    }));

// A failing batch must leave every record as it was.
TEST_P(BatchWriteTest, FailingBatchChangesNothing) {
  env_.options.lock_timeout_ms = 10;
  env_.options.max_retries = 2;
  env_.options.retry_base_delay_us = 100;
  Open();
  Put("kept", "value");
  Put("other", "value 2");
  const auto before = AllRecords(*store_);

  WriteBatch missing;
  missing.Put("new", "value");
  missing.Delete("kept");
  missing.Delete("absent");
  EXPECT_EQ("NotFound: key not found: absent", Write(missing).ToString());

  WriteBatch twice;
  twice.Delete("kept");
  twice.Delete("kept");
  EXPECT_EQ("NotFound: key not found: kept", Write(twice).ToString());

  WriteBatch locked;
  locked.Put("new", "value");
  locked.Delete("other");
  RowLock lock(*store_, internal::kUserKv, "other");
  ASSERT_TRUE(lock.held());
  const rocksdb::Status s = Write(locked);
  lock.Release();
  EXPECT_TRUE(s.IsTimedOut());
  EXPECT_EQ("Write exceeded max_retries", std::string(s.getState()));

  EXPECT_EQ(before, AllRecords(*store_));
}

// Random batches against a twin store that gets the same operations one by
// one: same keys, values (bytes) and counts by content. Deletes only name
// keys that are present at their point of the batch, so every batch
// succeeds. Values come in spellings that some normalization modes fold into
// one content, so that which bytes an object keeps shows.
class BatchTwinTest
    : public testing::TestWithParam<std::tuple<bool, NormalizationMode>> {};

TEST_P(BatchTwinTest, MatchesOneByOneApplication) {
  ScratchDir dir;
  Options options;
  std::tie(options.enable_gc, options.normalization_mode) = GetParam();
  auto batched = OpenStore(dir.Sub("batched"), options);
  auto single = OpenStore(dir.Sub("single"), options);
  const char* const kSpellings[] = {"value %d", "value  %d", " value %d",
                                    "Value %d", "VALUE\t%d"};
  std::mt19937 random(7);
  std::set<std::string> present;
  for (int round = 0; round < 60; ++round) {
    WriteBatch batch;
    const int size = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < size; ++i) {
      const std::string key = "key" + std::to_string(random() % 16);
      if (present.count(key) != 0 && random() % 3 == 0) {
        batch.Delete(key);
        ASSERT_TRUE(single->Delete(key).ok());
        present.erase(key);
      } else {
        char value[32];
        std::snprintf(value, sizeof(value), kSpellings[random() % 5],
                      static_cast<int>(random() % 4));
        batch.Put(key, value);
        ASSERT_TRUE(single->Put(key, value).ok());
        present.insert(key);
      }
    }
    const rocksdb::Status s = batched->Write(batch);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_TRUE(ViewOf(*single) == ViewOf(*batched)) << "round " << round;
  }
  ConsistencyRules rules;
  rules.forbid_orphans = options.enable_gc;
  EXPECT_EQ(std::vector<std::string>{}, CheckConsistency(*batched, rules));
}

// The case of the report: one by one, the first spelling in batch order
// creates the object; the batch must keep the same bytes.
TEST(BatchNormalizationTest, NewObjectKeepsTheFirstSpellingInBatchOrder) {
  ScratchDir dir;
  Options options;
  options.normalization_mode = NormalizationMode::WHITESPACE;
  auto store = OpenStore(dir.Sub("db"), options);
  WriteBatch batch;
  batch.Put("b", "Hello  World");
  batch.Put("a", "Hello World");
  ASSERT_TRUE(store->Write(batch).ok());
  EXPECT_EQ("Hello  World", GetString(*store, "a"));
  EXPECT_EQ("Hello  World", GetString(*store, "b"));
}

std::string TwinCaseName(
    const testing::TestParamInfo<BatchTwinTest::ParamType>& info) {
  static const char* const kModes[] = {"None", "Whitespace", "Ascii",
                                       "Unicode"};
  return std::string(std::get<0>(info.param) ? "GcOn" : "GcOff") +
         kModes[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    GcAndModes, BatchTwinTest,
    testing::Combine(testing::Bool(),
                     testing::Values(NormalizationMode::NONE,
                                     NormalizationMode::WHITESPACE,
                                     NormalizationMode::ASCII,
                                     NormalizationMode::UNICODE)),
    TwinCaseName);

// Batches and single writes over shared values in several threads: every
// count must stay exact.
TEST(BatchConcurrencyTest, BatchesAndSingleWritesKeepCountsExact) {
  ScratchDir dir;
  Options options;
  options.lock_timeout_ms = 50;
  options.retry_base_delay_us = 100;
  auto store = OpenStore(dir.Sub("db"), options);
  auto key = [](std::mt19937& r) { return "key" + std::to_string(r() % 20); };
  auto value = [](std::mt19937& r) {
    return "shared " + std::to_string(r() % 4);
  };
  auto batches = [&](int seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < 150; ++i) {
      WriteBatch batch;
      for (int j = 0; j < 8; ++j) batch.Put(key(random), value(random));
      rocksdb::Status s = store->Write(batch);
      EXPECT_TRUE(s.ok()) << s.ToString();
      WriteBatch removal;
      removal.Delete(key(random));
      s = store->Write(removal);
      EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
    }
  };
  auto singles = [&](int seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < 600; ++i) {
      rocksdb::Status s = random() % 4 == 0
                              ? store->Delete(key(random))
                              : store->Put(key(random), value(random));
      EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(batches, 1);
  threads.emplace_back(batches, 2);
  threads.emplace_back(singles, 3);
  threads.emplace_back(singles, 4);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::vector<std::string>{}, CheckConsistency(*store));
}

INSTANTIATE_TEST_SUITE_P(Backends, BatchWriteTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel::test
