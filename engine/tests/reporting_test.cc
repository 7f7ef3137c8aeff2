// Counting, listing and the health report.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/format.h"
#include "support/backends.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"

namespace vantorel::test {
namespace {

// Tests what a store reports about itself: exact and estimated counts, key listings, byte totals
// and health figures. Helpers in the fixture turn a count or its failure into one string, so tests
// compare both alike. Operations that return a status share a table of cases, in which a template
// hides their different result types behind one signature. The other tests write through the
// fixture, move its clock or damage stored records, and compare the report with figures worked out
// by hand. Options are changed before Open(), and tests that check estimates flush first.
constexpr uint64_t kSecond = 1'000'000;

class ReportingFixture : public StoreTest {
 protected:
  ReportingFixture() { env_.options.trace_sink.reset(); }

  // "<count>" or the status text.
  std::string Keys() const {
    uint64_t count = 0;
    rocksdb::Status s = store_->CountKeys(&count);
    // A failure takes the place of the number, so a mismatch shows the status text instead of a
    // misleading 0.
    return s.ok() ? std::to_string(count) : s.ToString();
  }
  std::string UniqueValues() const {
    uint64_t count = 0;
    rocksdb::Status s = store_->CountUniqueValues(&count);
    return s.ok() ? std::to_string(count) : s.ToString();
  }
  HealthStats Health() const {
    HealthStats stats;
    // ASSERT_TRUE would not compile here, because it needs a function that returns void. After a
    // failure the test goes on with whatever the report holds.
    EXPECT_TRUE(store_->GetHealth(&stats).ok());
    return stats;
  }
  // Flushes what the database buffers (RocksDB's memtables) so the
  // estimates come from its tables.
  void FlushAll() const {
    ASSERT_TRUE(test::DatabaseOf(*store_).Flush().ok());
  }
};

using ReportingTest = test::OnEachBackend<ReportingFixture>;

// One status-returning reporting operation and what it answers for a
// null out-parameter.
struct OutParamCase {
  // Used in the test's name, so it must be unique and made of letters, digits or underscores.
  std::string name;
  // Calls the operation, with a null out-parameter when `null_out` is set.
  std::function<rocksdb::Status(const Store&, bool null_out)> call;
  std::string null_message;
};

// Adapts an operation to the common signature. The caller names T, the result type; Call is
// deduced from the lambda. The result is dropped after the call, since these cases look at the
// status alone.
template <typename T, typename Call>
std::function<rocksdb::Status(const Store&, bool)> WithOut(Call call) {
  return [call](const Store& store, bool null_out) {
    T out{};
    return call(store, null_out ? nullptr : &out);
  };
}

const OutParamCase kOutParamCases[] = {
    {"CountKeys", WithOut<uint64_t>([](const Store& s, uint64_t* n) {
       return s.CountKeys(n);
     }),
     "out_key_count is null"},
    {"CountKeysTracked", WithOut<uint64_t>([](const Store& s, uint64_t* n) {
       return s.CountKeysTracked(n);
     }),
     "out_key_count is null"},
    {"CountKeysApprox", WithOut<uint64_t>([](const Store& s, uint64_t* n) {
       return s.CountKeysApprox(n);
     }),
     "out_key_count is null"},
    {"CountUniqueValues", WithOut<uint64_t>([](const Store& s, uint64_t* n) {
       return s.CountUniqueValues(n);
     }),
     "out_unique_value_count is null"},
    {"CountUniqueValuesApprox",
     WithOut<uint64_t>([](const Store& s, uint64_t* n) {
       return s.CountUniqueValuesApprox(n);
     }),
     "out_unique_value_count is null"},
    {"GetTotalStoreBytesApprox",
     WithOut<uint64_t>([](const Store& s, uint64_t* n) {
       return s.GetTotalStoreBytesApprox(n);
     }),
     "out_bytes is null"},
    {"ListKeys",
     WithOut<std::vector<std::string>>(
         [](const Store& s, std::vector<std::string>* keys) {
           return s.ListKeys(keys, 0, "");
         }),
     "out_keys is null"},
    {"GetHealth", WithOut<HealthStats>([](const Store& s, HealthStats* h) {
       return s.GetHealth(h);
     }),
     "stats is null"},
};

class OutParamTest
    : public test::OnEachBackendWith<ReportingFixture, OutParamCase> {};

// Null passed to a store that was never opened breaks both rules at once, and the closed answer
// must win. The second half covers a store that was open before, with a valid out-parameter.
TEST_P(OutParamTest, ClosedStoreIsRefusedFirst) {
  const Store never_opened{Options()};
  EXPECT_EQ("Invalid argument: db is closed",
            TestCase().call(never_opened, true).ToString());
  Open();
  Put("k", "12345");
  store_->Close();
  EXPECT_EQ("Invalid argument: db is closed",
            TestCase().call(*store_, false).ToString());
}

TEST_P(OutParamTest, NullOutParameter) {
  Open();
  EXPECT_EQ("Invalid argument: " + TestCase().null_message,
            TestCase().call(*store_, true).ToString());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, OutParamTest, test::EachBackendWith(::testing::ValuesIn(kOutParamCases)),
    test::CaseOnBackendName<OutParamCase>(
    [](const ::testing::TestParamInfo<OutParamCase>& info) {
      return info.param.name;
    }));

// With no status to return, a closed store answers with a number: 0 if it was never opened,
// otherwise its last total, here the 5 bytes of "12345".
TEST_P(ReportingTest, TotalBytesNeedsNoOpenStore) {
  EXPECT_EQ(0u, Store(Options()).GetTotalStoreBytes());
  Open();
  Put("k", "12345");
  store_->Close();
  EXPECT_EQ(5u, store_->GetTotalStoreBytes());  // the last total
}

TEST_P(ReportingTest, EmptyStore) {
  Open();
  EXPECT_EQ("0", Keys());
  EXPECT_EQ("0", UniqueValues());
  std::vector<std::string> keys;
  ASSERT_TRUE(store_->ListKeys(&keys, 0, "").ok());
  EXPECT_TRUE(keys.empty());
  HealthStats h;
  h.total_keys = h.oldest_object_age_s = 7;  // every field is reset
  h.dedup_ratio = 2.0;
  h.expired_keys = 3;
  ASSERT_TRUE(store_->GetHealth(&h).ok());
  EXPECT_EQ(0u, h.total_keys + h.total_objects + h.total_bytes +
                    h.expired_objects + h.orphaned_objects +
                    h.oldest_object_age_s + h.newest_access_age_s +
                    h.keys_with_expiry + h.expired_keys);
  // No keys divided by no objects would be NaN, which equals nothing, so the empty store needs its
  // own answer of 0.
  EXPECT_EQ(0.0, h.dedup_ratio);
  EXPECT_EQ(0u, store_->GetTotalStoreBytes());
}

TEST_P(ReportingTest, ThreeKeysOneValue) {
  Open();
  for (const char* key : {"a", "b", "c"}) Put(key, "shared value");
  EXPECT_EQ("3", Keys());
  EXPECT_EQ("1", UniqueValues());
  const HealthStats h = Health();
  EXPECT_EQ(3u, h.total_keys);
  EXPECT_EQ(1u, h.total_objects);
  // Keys per object: 3 / 1.
  EXPECT_EQ(3.0, h.dedup_ratio);
  // "shared value" is 12 bytes, counted once although three keys lead to it.
  EXPECT_EQ(12u, h.total_bytes);
  EXPECT_EQ(0u, h.orphaned_objects);
  EXPECT_EQ(12u, store_->GetTotalStoreBytes());
}

TEST_P(ReportingTest, HealthCountsKeysWithAnExpiryAndThosePastIt) {
  Open();
  PutOptions soon;
  soon.ttl = std::chrono::seconds(10);
  PutOptions later;
  later.ttl = std::chrono::seconds(100);
  ASSERT_TRUE(store_->Put("soon", "v", soon).ok());
  ASSERT_TRUE(store_->Put("later", "v", later).ok());
  Put("never", "v");
  // At 50 s the key with 10 s to live is past its time, the one with 100 s is not, and the third
  // has no expiry to count.
  env_.clock.AdvanceSeconds(50);
  const HealthStats h = Health();
  EXPECT_EQ(3u, h.total_keys);  // the expired key counts until removed
  EXPECT_EQ(2u, h.keys_with_expiry);
  EXPECT_EQ(1u, h.expired_keys);
}

TEST_P(ReportingTest, OrphansWithGcOff) {
  env_.options.enable_gc = false;
  Open();
  Put("a", "first");
  Put("b", "second");
  // With collection off, the delete removes the key but leaves its object behind.
  ASSERT_TRUE(store_->Delete("a").ok());
  EXPECT_EQ("1", Keys());
  EXPECT_EQ("1", UniqueValues());  // the orphan is not counted
  const HealthStats h = Health();
  EXPECT_EQ(2u, h.total_objects);  // but the health report sees it
  EXPECT_EQ(1u, h.orphaned_objects);
  // 5 bytes of "first", the orphan, and 6 of "second".
  EXPECT_EQ(11u, h.total_bytes);
  // 1 key / 2 objects: orphans pull the ratio below 1.
  EXPECT_EQ(0.5, h.dedup_ratio);

  // The estimate counts refcount entries, the orphan included.
  FlushAll();
  uint64_t approx = 0;
  ASSERT_TRUE(store_->CountUniqueValuesApprox(&approx).ok());
  EXPECT_EQ(2u, approx);
  uint64_t bytes = 0;
  ASSERT_TRUE(store_->GetTotalStoreBytesApprox(&bytes).ok());
  EXPECT_GT(bytes, 0u);
}

struct ListCase {
  std::string name;
  std::string prefix;
  // 0 means no limit: prefix "b" gives three keys with limit 0 and two with limit 2.
  uint64_t limit;
  std::vector<std::string> expected;
};

class ListKeysTest
    : public test::OnEachBackendWith<ReportingFixture, ListCase> {};

TEST_P(ListKeysTest, PrefixAndLimit) {
  Open();
  // Written out of order, so the sorted result must come from the listing.
  for (const char* key : {"c", "ba", "a", "bb", "b"}) Put(key, key);
  std::vector<std::string> keys = {"left over"};
  ASSERT_TRUE(
      store_->ListKeys(&keys, TestCase().limit, TestCase().prefix).ok());
  EXPECT_EQ(TestCase().expected, keys);
}

// The cases without a match differ in where the prefix falls: "bc" between "bb" and "c", "d" after
// the last key, "0" before "a". Where a key follows the prefix, the listing must not take it for a
// match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListKeysTest,
    test::EachBackendWith(::testing::Values(
        ListCase{"All", "", 0, {"a", "b", "ba", "bb", "c"}},
        ListCase{"Prefix", "b", 0, {"b", "ba", "bb"}},
        ListCase{"PrefixLimit", "b", 2, {"b", "ba"}},
        ListCase{"Limit", "", 3, {"a", "b", "ba"}},
        ListCase{"LimitAboveCount", "", 9, {"a", "b", "ba", "bb", "c"}},
        ListCase{"LongerPrefix", "bb", 0, {"bb"}},
        ListCase{"NoMatch", "bc", 0, {}}, ListCase{"PastLastKey", "d", 0, {}},
        ListCase{"BeforeFirstKey", "0", 0, {}})),
    test::CaseOnBackendName<ListCase>(
    [](const ::testing::TestParamInfo<ListCase>& info) {
      return info.param.name;
    }));

// The exact count fails on a damaged refcount and leaves its out-parameter alone, while the health
// report passes over the entry and succeeds. Keys are counted apart from refcounts, so "b" still
// counts there.
TEST_P(ReportingTest, WrongLengthRefcount) {
  Open();
  Put("a", "good");
  Put("b", "damaged");
  const std::string damaged = ObjectIdOf(*store_, "b");
  // One byte short of the 8 that a uint64 takes, and one too many.
  for (const std::string bad : {std::string(7, '\1'), std::string(9, '\1')}) {
    PutRaw(*store_, internal::kRefcount, damaged, bad);
    uint64_t count = 42;
    EXPECT_EQ("Corruption: refcount value is not uint64_le",
              store_->CountUniqueValues(&count).ToString());
    EXPECT_EQ(42u, count);
    const HealthStats h = Health();
    EXPECT_EQ(1u, h.total_objects);  // the damaged entry is skipped entirely
    EXPECT_EQ(4u, h.total_bytes);
    EXPECT_EQ(2u, h.total_keys);
  }
}

TEST_P(ReportingTest, HealthExpiryAtTheBoundary) {
  env_.options.default_ttl_seconds = 1;
  Open();
  Put("k", "value");
  env_.clock.AdvanceSeconds(1);  // exactly the time to live: not expired
  EXPECT_EQ(0u, Health().expired_objects);
  // An object expires once its age exceeds the time to live: 1 s is not enough, one microsecond
  // more is.
  env_.clock.AdvanceMicros(1);
  EXPECT_EQ(1u, Health().expired_objects);
  env_.clock.AdvanceSeconds(1);
  EXPECT_EQ(1u, Health().expired_objects);
}

TEST_P(ReportingTest, HealthWithoutTtlNeverExpires) {
  Open();
  Put("k", "value");
  env_.clock.AdvanceSeconds(1'000'000);
  EXPECT_EQ(0u, Health().expired_objects);
}

TEST_P(ReportingTest, HealthAges) {
  // With no interval to wait out, the read at 15 s is recorded as an access. Otherwise the newest
  // access would be the creation of "new" at 10 s, giving an age of 7 instead of 2.
  env_.options.lru_update_interval_seconds = 0;
  Open();
  Put("old", "created first");
  env_.clock.AdvanceSeconds(10);
  Put("new", "created later");
  env_.clock.AdvanceSeconds(5);
  ASSERT_EQ("created first", GetString(*store_, "old"));  // accessed now
  // Adds 2.5 s in microseconds, so the report is taken at 17.5 s.
  env_.clock.AdvanceMicros(2 * kSecond + kSecond / 2);
  const HealthStats h = Health();
  EXPECT_EQ(17u, h.oldest_object_age_s);  // 17.5 s rounded down
  EXPECT_EQ(2u, h.newest_access_age_s);
}

// Mended fault: a creation or access time after the wall clock is age 0,
// not a wrapped difference.
TEST_P(ReportingTest, HealthWithClockSetBack) {
  env_.options.default_ttl_seconds = 1;
  Open();
  Put("k", "value");
  env_.clock.Set(env_.clock.WallClockMicros() - 100 * kSecond);
  const HealthStats h = Health();
  EXPECT_EQ(1u, h.total_objects);
  EXPECT_EQ(0u, h.expired_objects);
  EXPECT_EQ(0u, h.oldest_object_age_s);
  EXPECT_EQ(0u, h.newest_access_age_s);
}

TEST_P(ReportingTest, HealthSkipsMissingOrUntimedMetadata) {
  env_.options.default_ttl_seconds = 1;
  Open();
  Put("missing", "metadata gone");
  Put("untimed", "metadata without numbers");
  env_.clock.AdvanceSeconds(10);
  const std::string gone = ObjectIdOf(*store_, "missing");
  // The refcount entries stay, so both objects are counted, but sizes and times come from the
  // metadata and add nothing here.
  test::DeleteRaw(*store_, internal::kObjectMeta, gone);
  // No size or times are set. With 1 s to live, an unset time read as 0 would look expired.
  internal::ObjectMeta untimed;
  untimed.digest = std::string(32, 'd');
  PutRaw(*store_, internal::kObjectMeta, ObjectIdOf(*store_, "untimed"),
         untimed.Serialize());
  const HealthStats h = Health();
  EXPECT_EQ(2u, h.total_objects);
  EXPECT_EQ(0u, h.total_bytes);
  EXPECT_EQ(0u, h.expired_objects);
  EXPECT_EQ(0u, h.oldest_object_age_s);
  EXPECT_EQ(0u, h.newest_access_age_s);
}

TEST_P(ReportingTest, GetObjectId) {
  std::string id = "unchanged";
  EXPECT_EQ("Invalid argument: db is closed",
            Store(Options()).GetObjectId("k", &id).ToString());
  Open();
  Put("k", "value");
  EXPECT_TRUE(store_->GetObjectId("missing", &id).IsNotFound());
  EXPECT_EQ("unchanged", id);
  ASSERT_TRUE(store_->GetObjectId("k", &id).ok());
  EXPECT_EQ(16u, id.size());
  // The id is the very value stored under the key in the user family.
  EXPECT_EQ(FamilyContents(*store_, internal::kUserKv).at("k"), id);
}

TEST_P(ReportingTest, ApproximateCountsAfterFlush) {
  Open();
  for (int i = 0; i < 50; ++i) {
    // i % 10 gives the 50 keys only ten different values, each under five keys.
    Put("key" + std::to_string(i), "value" + std::to_string(i % 10));
  }
  FlushAll();
  uint64_t keys = 0;
  uint64_t objects = 0;
  ASSERT_TRUE(store_->CountKeysApprox(&keys).ok());
  ASSERT_TRUE(store_->CountUniqueValuesApprox(&objects).ok());
  EXPECT_EQ(50u, keys);
  EXPECT_EQ(10u, objects);
  EXPECT_EQ("50", Keys());
  EXPECT_EQ("10", UniqueValues());
}

INSTANTIATE_TEST_SUITE_P(Backends, ReportingTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel::test
