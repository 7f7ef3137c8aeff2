#include <gtest/gtest.h>

#include "codec/format.h"
#include "support/backends.h"
#include "support/consistency.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

using internal::ColumnFamily;
using test::FamilySize;
using test::GetString;
using test::ObjectIdOf;
using test::RefcountOf;

class PutFixture : public test::StoreTest {
 protected:
  void SetUp() override { Open(); }

  // Entries of each of the five object families, in family order.
  std::vector<size_t> ObjectRecordCounts() const {
    std::vector<size_t> sizes;
    for (ColumnFamily f :
         {internal::kObjectStore, internal::kDedupIndex, internal::kRefcount,
          internal::kObjectMeta, internal::kLruIndex}) {
      sizes.push_back(FamilySize(*store_, f));
    }
    return sizes;
  }
};

using PutTest = test::OnEachBackend<PutFixture>;

struct WriteCountCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> before;
  std::string key;
  std::string value;
  int64_t writes;  // -1: nothing reported
};

class PutWriteCountTest
    : public test::OnEachBackendWith<PutFixture, WriteCountCase> {};

TEST_P(PutWriteCountTest, ReportsTheWritesOfTheFinalAttempt) {
  const WriteCountCase& c = TestCase();
  for (const auto& [key, value] : c.before) Put(key, value);
  env_.metrics->Clear();
  Put(c.key, c.value);
  const std::vector<int64_t> samples =
      env_.metrics->Samples("vantorel.put.batch_writes");
  if (c.writes < 0) {
    EXPECT_TRUE(samples.empty());
  } else {
    EXPECT_EQ(std::vector<int64_t>{c.writes}, samples);
  }
  EXPECT_TRUE(Problems().empty());
}

INSTANTIATE_TEST_SUITE_P(
    AllCases, PutWriteCountTest,
    test::EachBackendWith(testing::Values(
        WriteCountCase{"NewKeyNewContent", {}, "k", "v", 7},
        WriteCountCase{"NewKeyStoredContent", {{"a", "v"}}, "k", "v", 2},
        WriteCountCase{"OverwriteNewContentOldShared",
                       {{"k", "old"}, {"a", "old"}},
                       "k",
                       "v",
                       8},
        WriteCountCase{
            "OverwriteNewContentOldReclaimed", {{"k", "old"}}, "k", "v", 13},
        WriteCountCase{"OverwriteStoredContentOldShared",
                       {{"k", "old"}, {"a", "old"}, {"b", "v"}},
                       "k",
                       "v",
                       3},
        WriteCountCase{"OverwriteStoredContentOldReclaimed",
                       {{"k", "old"}, {"b", "v"}},
                       "k",
                       "v",
                       8},
        WriteCountCase{"SameContentIsANoop", {{"k", "v"}}, "k", "v", -1})),
    test::CaseOnBackendName<WriteCountCase>(
    [](const testing::TestParamInfo<WriteCountCase>& info) {
      return std::string(info.param.name);
    }));

TEST_P(PutTest, EqualValuesShareOneObject) {
  Put("a", "shared");
  Put("b", "shared");
  EXPECT_EQ(ObjectIdOf(*store_, "a"), ObjectIdOf(*store_, "b"));
  EXPECT_EQ(2, RefcountOf(*store_, ObjectIdOf(*store_, "a")));
  EXPECT_EQ(1u, FamilySize(*store_, internal::kObjectStore));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.put.dedup_hit_total"));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.put.dedup_miss_total"));
  EXPECT_EQ(6u, store_->GetTotalStoreBytes());
}

TEST_P(PutTest, SameKeyAndValueTwiceIsANoop) {
  Put("k", "v");
  env_.tracer->Clear();
  Put("k", "v");
  EXPECT_EQ(1, RefcountOf(*store_, ObjectIdOf(*store_, "k")));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.put.noop_overwrite_total"));
  const std::vector<std::string> flags = env_.tracer->LinesOfKind("int");
  EXPECT_EQ("int noop_overwrite 1", flags.back());
}

TEST_P(PutTest, OverwriteReclaimsTheOldObjectWhenGcIsOn) {
  Put("k", "first value");
  Put("k", "second");
  EXPECT_EQ((std::vector<size_t>{1, 1, 1, 1, 1}), ObjectRecordCounts());
  EXPECT_EQ("second", GetString(*store_, "k"));
  EXPECT_EQ(6u, store_->GetTotalStoreBytes());
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.gc.deleted_objects_total"));
  EXPECT_EQ(1u, env_.tracer->LinesOfKind("event").size());
}

TEST_P(PutTest, OverwriteLeavesAnOrphanWhenGcIsOff) {
  env_.options.enable_gc = false;
  Open();
  Put("k", "first value");
  const std::string old_id = ObjectIdOf(*store_, "k");
  Put("k", "second");
  EXPECT_EQ(0, RefcountOf(*store_, old_id));
  EXPECT_EQ((std::vector<size_t>{2, 2, 2, 2, 2}), ObjectRecordCounts());
  EXPECT_TRUE(Problems().empty());
  // Equal content revives the orphan instead of creating another object.
  Put("other", "first value");
  EXPECT_EQ(old_id, ObjectIdOf(*store_, "other"));
  EXPECT_EQ(1, RefcountOf(*store_, old_id));
}

TEST_P(PutTest, EmptyKeyAndEmptyValueAreValid) {
  Put("", "");
  EXPECT_EQ("", GetString(*store_, ""));
  EXPECT_EQ(0u, store_->GetTotalStoreBytes());
  EXPECT_TRUE(Problems().empty());
}

struct NormalizationCase {
  const char* name;
  NormalizationMode mode;
  uint64_t max_bytes;
  std::string first;
  std::string second;
  bool shared;
};

class PutNormalizationTest
    : public test::OnEachBackendWith<PutFixture, NormalizationCase> {};

TEST_P(PutNormalizationTest, SharesObjectsByNormalizedTextButKeepsBytes) {
  const NormalizationCase& c = TestCase();
  env_.options.normalization_mode = c.mode;
  env_.options.normalization_max_bytes = c.max_bytes;
  Open();
  Put("first", c.first);
  Put("second", c.second);
  EXPECT_EQ(c.shared,
            ObjectIdOf(*store_, "first") == ObjectIdOf(*store_, "second"));
  EXPECT_EQ(c.shared ? c.first : c.second, GetString(*store_, "second"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PutNormalizationTest,
    test::EachBackendWith(testing::Values(
        NormalizationCase{"NoneKeepsBytesApart", NormalizationMode::NONE, 0,
                          "a  b", "a b", false},
        NormalizationCase{"WhitespaceCollapses", NormalizationMode::WHITESPACE,
                          1048576, "a  b", "a b", true},
        NormalizationCase{"AsciiFoldsCase", NormalizationMode::ASCII, 1048576,
                          "ABCDE", "abcde", true},
        NormalizationCase{"LongerThanLimitIsHashedRaw",
                          NormalizationMode::ASCII, 4, "ABCDE", "abcde", false},
        NormalizationCase{"ExactlyTheLimitIsNormalized",
                          NormalizationMode::ASCII, 5, "ABCDE", "abcde", true},
        NormalizationCase{"ZeroLimitNormalizesAll", NormalizationMode::ASCII, 0,
                          "ABCDE", "abcde", true})),
    test::CaseOnBackendName<NormalizationCase>(
    [](const testing::TestParamInfo<NormalizationCase>& info) {
      return std::string(info.param.name);
    }));

TEST_P(PutTest, NormalizedValueReportsItsLengthOnTheSpan) {
  env_.options.normalization_mode = NormalizationMode::WHITESPACE;
  Open();
  Put("k", "  a   b  ");
  EXPECT_EQ(1u, env_.metrics->Samples("vantorel.put.normalize_us").size());
  const std::vector<std::string> ints = env_.tracer->LinesOfKind("int");
  EXPECT_NE(std::find(ints.begin(), ints.end(), "int normalized_bytes 3"),
            ints.end());
}

// Latency figures vary from run to run; everything else is exact.
std::vector<std::string> Masked(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    for (const char* timed : {"int latency_us ", "int backoff_us "}) {
      if (line.rfind(timed, 0) == 0) line = std::string(timed) + "*";
    }
  }
  return lines;
}

TEST_P(PutTest, EmitsTheFullTelemetrySequence) {
  Put("k", "v");
  EXPECT_EQ((std::vector<std::string>{
                "vantorel.put.calls", "vantorel.put.value_bytes",
                "vantorel.put.sha256_us", "vantorel.put.dedup_miss_total",
                "vantorel.put.object_created_total", "vantorel.put.commit_us",
                "vantorel.put.latency_us", "vantorel.put.attempts",
                "vantorel.put.batch_writes", "vantorel.put.ok_total"}),
            env_.metrics->Names());
  EXPECT_EQ(
      (std::vector<std::string>{
          "span vantorel.Put", "int key_bytes 1", "int value_bytes 1",
          "int latency_us *", "int attempts 1", "int dedup_hit 0",
          "int had_old 0", "int noop_overwrite 0", "str status ok", "end OK"}),
      Masked(env_.tracer->Lines()));
}

TEST_P(PutTest, NoRetriesAllowedTimesOutWithoutATransaction) {
  env_.options.max_retries = 0;
  Open();
  rocksdb::Status s = store_->Put("k", "v");
  EXPECT_TRUE(s.IsTimedOut());
  EXPECT_EQ("Put exceeded max_retries", std::string(s.getState()));
  EXPECT_EQ(std::vector<int64_t>{0},
            env_.metrics->Samples("vantorel.put.attempts"));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.put.timed_out_total"));
  EXPECT_EQ("str status timed_out", env_.tracer->LinesOfKind("str").back());
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "k"));
}

TEST_P(PutTest, WithoutSinksBehavesTheSame) {
  store_.reset();
  store_ = test::OpenStore(dir_.Sub("plain"));
  Put("a", "v");
  Put("b", "v");
  Put("a", "w");
  EXPECT_EQ("w", GetString(*store_, "a"));
  EXPECT_EQ("v", GetString(*store_, "b"));
  EXPECT_TRUE(Problems().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, PutTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel
