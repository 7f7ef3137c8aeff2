/*
 * Exercises Get on each backend: its results, its telemetry, the refusal of objects older than the
 * TTL and the recording of access times. Tests set the options first and then open the store, move
 * the fixture's clock by hand instead of sleeping, and read counters or raw family contents to see
 * what a read wrote. States that ordinary calls would not leave behind, such as a missing
 * refcount, are made by editing the families directly.
 */
#include <gtest/gtest.h>

#include "codec/format.h"
#include "support/backends.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

using test::GetString;
using test::ObjectIdOf;

constexpr uint64_t kTtlSeconds = 60;

class GetFixture : public test::StoreTest {
 protected:
  void OpenWith(uint64_t ttl_seconds, bool track, uint64_t interval_seconds) {
    env_.options.default_ttl_seconds = ttl_seconds;
    env_.options.track_access_time = track;
    env_.options.lru_update_interval_seconds = interval_seconds;
    Open();
  }

  // Goes from the key to its object id and looks that up in a full copy of the metadata family. An
  // object without a record yields a default-constructed ObjectMeta, not a failure.
  internal::ObjectMeta MetaOf(const std::string& key) {
    internal::ObjectMeta meta;
    const auto metas = test::FamilyContents(*store_, internal::kObjectMeta);
    auto it = metas.find(ObjectIdOf(*store_, key));
    if (it != metas.end()) internal::ObjectMeta::Deserialize(it->second, &meta);
    return meta;
  }
};

using GetTest = test::OnEachBackend<GetFixture>;

TEST_P(GetTest, ArgumentErrorsEmitNothing) {
  Open();
  rocksdb::Status s = store_->Get("k", nullptr);
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ("value_bytes_out is null", std::string(s.getState()));
  // The null check comes before any metric, even the count of calls.
  EXPECT_TRUE(env_.metrics->Names().empty());
}

TEST_P(GetTest, MissingKeyIsNotFoundAndLeavesTheOutputAlone) {
  Open();
  std::string value = "untouched";
  EXPECT_TRUE(store_->Get("missing", &value).IsNotFound());
  EXPECT_EQ("untouched", value);
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.get.not_found_total"));
  EXPECT_EQ("str status not_found", env_.tracer->LinesOfKind("str").back());
}

TEST_P(GetTest, EmitsTheFullTelemetrySequence) {
  Open();
  ASSERT_TRUE(store_->Put("k", "value").ok());
  // Put emits metrics and trace lines of its own, which would otherwise precede those of Get in
  // the exact lists below.
  env_.metrics->Clear();
  env_.tracer->Clear();
  EXPECT_EQ("value", GetString(*store_, "k"));
  // The order matters as well as the names. The clock has not moved since the Put, so the access
  // update is counted as skipped.
  EXPECT_EQ((std::vector<std::string>{
                "vantorel.get.calls", "vantorel.get.user_lookup_us",
                "vantorel.get.object_lookup_us", "vantorel.get.value_bytes",
                "vantorel.lru.skip_total", "vantorel.get.latency_us",
                "vantorel.get.ok_total"}),
            env_.metrics->Names());
  const std::vector<std::string> lines = env_.tracer->Lines();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("span vantorel.Get", lines[0]);
  EXPECT_EQ("int key_bytes 1", lines[1]);
  EXPECT_EQ("str status ok", lines[3]);
  EXPECT_EQ("end OK", lines[4]);
}

struct ExpiryCase {
  const char* name;
  int64_t age_offset_us;  // relative to the TTL
  bool expired;
};

class GetExpiryTest
    : public test::OnEachBackendWith<GetFixture, ExpiryCase> {};

TEST_P(GetExpiryTest, RefusesObjectsOlderThanTheTtlWithoutDeletingThem) {
  OpenWith(kTtlSeconds, true, 3600);
  ASSERT_TRUE(store_->Put("k", "v").ok());
  // With a TTL of 60 s the ages are 59,999,999, 60,000,000 and 60,000,001 microseconds, and only
  // the last is expired. The sum is unsigned, but adding the offset -1 wraps around to the right
  // result.
  env_.clock.AdvanceMicros(kTtlSeconds * 1000000 + TestCase().age_offset_us);
  std::string value;
  rocksdb::Status s = store_->Get("k", &value);
  if (TestCase().expired) {
    EXPECT_TRUE(s.IsNotFound());
    EXPECT_EQ("Object expired", std::string(s.getState()));
    EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.get.expired_total"));
    // Get only refuses the expired object; its bytes stay in the store.
    EXPECT_EQ(1u, test::FamilySize(*store_, internal::kObjectStore));
  } else {
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(0, env_.metrics->CounterTotal("vantorel.get.expired_total"));
  }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, GetExpiryTest,
                         test::EachBackendWith(testing::Values(ExpiryCase{"ExactlyTheTtl", 0, false},
                                         ExpiryCase{"OneMicrosecondOlder", 1,
                                                    true},
                                         ExpiryCase{"Younger", -1, false})),
                         test::CaseOnBackendName<ExpiryCase>(
    [](const testing::TestParamInfo<ExpiryCase>& info) {
                           return std::string(info.param.name);
                         }));

TEST_P(GetTest, ClockSetBackBeforeCreationMeansNotExpired) {
  OpenWith(1, true, 3600);
  ASSERT_TRUE(store_->Put("k", "v").ok());
  // The object now appears to be created 10 s in the future. Subtracting the unsigned times
  // without a check would wrap to a huge age, far beyond the TTL of 1 s.
  env_.clock.Set(env_.clock.WallClockMicros() - 10'000'000);
  EXPECT_EQ("v", GetString(*store_, "k"));
}

TEST_P(GetTest, AccessTimeIsRecordedOncePerInterval) {
  // A TTL of 0 turns expiry off, so the 100 s that pass below cannot make the object unreadable.
  OpenWith(0, true, 100);
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const uint64_t created = MetaOf("k").created_at_us;
  EXPECT_EQ("v", GetString(*store_, "k"));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.lru.skip_total"));

  // Exactly one interval after creation is already due: the update happens at 100 s, not only
  // beyond it.
  env_.clock.AdvanceSeconds(100);
  EXPECT_EQ("v", GetString(*store_, "k"));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.lru.update_total"));
  const internal::ObjectMeta meta = MetaOf("k");
  EXPECT_EQ(created, meta.created_at_us);
  EXPECT_EQ(created + 100'000'000, meta.last_access_us);
  const auto lru = test::FamilyContents(*store_, internal::kLruIndex);
  // Moving the access time must remove the index entry under the old time, or the object would be
  // listed twice.
  ASSERT_EQ(1u, lru.size());
  EXPECT_EQ(internal::MakeLRUKey(meta.last_access_us, ObjectIdOf(*store_, "k")),
            lru.begin()->first);
}

TEST_P(GetTest, ZeroIntervalRecordsEveryRead) {
  OpenWith(0, true, 0);
  ASSERT_TRUE(store_->Put("k", "v").ok());
  for (int i = 0; i < 3; ++i) {
    // Each read gets a time of its own, so three updates write three different index keys, of
    // which one may remain.
    env_.clock.AdvanceMicros(1);
    GetString(*store_, "k");
  }
  EXPECT_EQ(3, env_.metrics->CounterTotal("vantorel.lru.update_total"));
  EXPECT_EQ(1u, test::FamilySize(*store_, internal::kLruIndex));
}

TEST_P(GetTest, TrackingOffLeavesAccessTimesAlone) {
  // With an interval of 0 every read would be due, so only the tracking switch can keep the times
  // unchanged.
  OpenWith(0, false, 0);
  ASSERT_TRUE(store_->Put("k", "v").ok());
  env_.clock.AdvanceSeconds(10);
  EXPECT_EQ("v", GetString(*store_, "k"));
  EXPECT_EQ(0, env_.metrics->CounterTotal("vantorel.lru.update_total"));
  EXPECT_EQ(0, env_.metrics->CounterTotal("vantorel.lru.skip_total"));
  EXPECT_EQ(MetaOf("k").created_at_us, MetaOf("k").last_access_us);
}

TEST_P(GetTest, ObjectWithoutTimedMetadataSkipsExpiryAndTracking) {
  OpenWith(1, true, 0);
  ASSERT_TRUE(store_->Put("k", "v").ok());
  // These 12 bytes are too short for a record and decode as a bare digest without timing. With no
  // creation time to compare, the read succeeds 100 s later despite the TTL of 1 s.
  test::PutRaw(*store_, internal::kObjectMeta, ObjectIdOf(*store_, "k"),
               "not a record");
  env_.clock.AdvanceSeconds(100);
  EXPECT_EQ("v", GetString(*store_, "k"));
  EXPECT_EQ(0, env_.metrics->CounterTotal("vantorel.lru.update_total"));
  EXPECT_EQ(0, env_.metrics->CounterTotal("vantorel.lru.skip_total"));
}

TEST_P(GetTest, AccessUpdateWritesNothingForAnObjectBeingReclaimed) {
  OpenWith(0, true, 0);
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = ObjectIdOf(*store_, "k");
  // Taken before the count is deleted, so that any index entry or access time written by the read
  // shows as a difference. The interval of 0 makes an update due; only the missing count holds it
  // back.
  const auto lru_before = test::FamilyContents(*store_, internal::kLruIndex);
  const internal::ObjectMeta meta_before = MetaOf("k");
  // The count is gone: the object is on its way out.
  test::DeleteRaw(*store_, internal::kRefcount, id);
  env_.clock.AdvanceSeconds(5);
  EXPECT_EQ("v", GetString(*store_, "k"));
  EXPECT_EQ(lru_before, test::FamilyContents(*store_, internal::kLruIndex));
  EXPECT_EQ(meta_before.last_access_us, MetaOf("k").last_access_us);
}

TEST_P(GetTest, KeyWhoseObjectIsGoneIsNotFound) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v").ok());
  // The key's own record stays and still names the object id, so the lookup fails at its second
  // step.
  test::DeleteRaw(*store_, internal::kObjectStore, ObjectIdOf(*store_, "k"));
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "k"));
}

INSTANTIATE_TEST_SUITE_P(Backends, GetTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel
