// Writing content whose object has expired: the value just written must be
// readable, so Put and Write store it as a new object, which takes over the
// content's digest; the expired object keeps its old keys until Sweep.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/backends.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "vantorel/store.h"
#include "vantorel/verify_report.h"
#include "vantorel/write_batch.h"

namespace vantorel::test {
namespace {

struct ExpiredCase {
  const char* name;
  bool batch;
  const char* key;  // "a" names the expired object before the write
};

class ExpiredContentTest
    : public test::OnEachBackendWith<test::StoreTest, ExpiredCase> {
 protected:
  void SetUp() override {
    OnEachBackendWith::SetUp();
    if (IsSkipped()) return;
    env_.options.default_ttl_seconds = 60;
    Open();
    Put("a", "content");
    env_.clock.AdvanceSeconds(61);
  }

  void WriteContent(const std::string& key) {
    rocksdb::Status s;
    if (TestCase().batch) {
      WriteBatch batch;
      batch.Put(key, "content");
      batch.Put("c", "content");
      s = store_->Write(batch);
    } else {
      s = store_->Put(key, "content");
      if (s.ok()) s = store_->Put("c", "content");
    }
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  // Verify's problems, and those of the consistency checker.
  std::vector<std::string> AllProblems() const {
    std::vector<std::string> problems = Problems(/*allow_dangling_keys=*/true);
    VerifyReport report;
    EXPECT_TRUE(store_->Verify(/*deep=*/true, &report).ok());
    for (const auto& [kind, count] : report.problem_counts) {
      problems.push_back("verify: " + kind);
    }
    return problems;
  }
};

TEST_P(ExpiredContentTest, ValueJustWrittenIsReadable) {
  const std::string key = TestCase().key;
  const std::string expired_id = ObjectIdOf(*store_, "a");
  ASSERT_EQ("NOT_FOUND", GetString(*store_, "a"));

  WriteContent(key);
  EXPECT_EQ("content", GetString(*store_, key));
  EXPECT_EQ("content", GetString(*store_, "c"));
  EXPECT_NE(expired_id, ObjectIdOf(*store_, key));
  EXPECT_EQ(ObjectIdOf(*store_, key), ObjectIdOf(*store_, "c"));
  EXPECT_EQ(2, RefcountOf(*store_, ObjectIdOf(*store_, key)));
  EXPECT_EQ(std::vector<std::string>{}, AllProblems());

  // Rewritten, "a" released the expired object and gc reclaimed it; else it
  // waits for Sweep, which must leave the new object alone.
  const bool rewritten = key == "a";
  EXPECT_EQ(rewritten ? -1 : 1, RefcountOf(*store_, expired_id));
  uint64_t swept = 0;
  ASSERT_TRUE(store_->Sweep(&swept).ok());
  EXPECT_EQ(rewritten ? 0u : 1u, swept);
  EXPECT_EQ("content", GetString(*store_, key));
  EXPECT_EQ(1u, FamilySize(*store_, internal::kObjectStore));
  EXPECT_EQ(std::vector<std::string>{}, AllProblems());

  const uint64_t tracked = store_->GetTotalStoreBytes();
  uint64_t recounted = 0;
  ASSERT_TRUE(store_->RecountBytes(&recounted).ok());
  EXPECT_EQ(recounted, tracked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpiredContentTest,
    test::EachBackendWith(testing::Values(ExpiredCase{"PutUnderAnotherKey", false, "b"},
                    ExpiredCase{"PutOverTheExpiredKey", false, "a"},
                    ExpiredCase{"WriteUnderAnotherKey", true, "b"},
                    ExpiredCase{"WriteOverTheExpiredKey", true, "a"})),
    test::CaseOnBackendName<ExpiredCase>(
    [](const testing::TestParamInfo<ExpiredCase>& info) {
      return info.param.name;
    }));

// Prune by age takes the expired object and leaves its successor.
TEST_F(StoreTest, PruneLeavesTheSuccessorOfAnExpiredObject) {
  env_.options.default_ttl_seconds = 60;
  Open();
  Put("a", "content");
  env_.clock.AdvanceSeconds(61);
  Put("b", "content");
  uint64_t pruned = 0;
  ASSERT_TRUE(store_->Prune(/*max_age_seconds=*/30, 0, &pruned).ok());
  EXPECT_EQ(1u, pruned);
  EXPECT_EQ("content", GetString(*store_, "b"));
  EXPECT_EQ(std::vector<std::string>{}, Problems(true));
}

}  // namespace
}  // namespace vantorel::test
