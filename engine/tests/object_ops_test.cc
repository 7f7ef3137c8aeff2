#include "object_ops.h"

#include <gtest/gtest.h>

#include "format.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "transaction.h"

namespace vantorel::internal {
namespace {

class ObjectOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    store_ = test::OpenStore(dir_.Sub("db"));
    txn_ = BeginStoreTransaction(test::DbOf(*store_), 1000);
  }

  rocksdb::ColumnFamilyHandle* refcount() const {
    return test::FamilyOf(*store_, kRefcount);
  }

  test::ScratchDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<rocksdb::Transaction> txn_;
};

TEST_F(ObjectOpsTest, AdjustRefcountCountsUpFromNothingAndRefusesUnderflow) {
  uint64_t count = 99;
  ASSERT_TRUE(AdjustRefcount(txn_.get(), refcount(), "id", +1, &count).ok());
  EXPECT_EQ(1u, count);
  ASSERT_TRUE(AdjustRefcount(txn_.get(), refcount(), "id", -1, &count).ok());
  EXPECT_EQ(0u, count);
  count = 99;
  rocksdb::Status s =
      AdjustRefcount(txn_.get(), refcount(), "id", -1, &count).status;
  EXPECT_EQ("refcount underflow", std::string(s.getState()));
  EXPECT_EQ(99u, count);
  s = AdjustRefcount(txn_.get(), refcount(), "other", -1, &count).status;
  EXPECT_EQ("refcount underflow", std::string(s.getState()));
}

TEST_F(ObjectOpsTest, NullTransactionIsRefused) {
  uint64_t count = 0;
  bool gone = false;
  std::atomic<uint64_t> total{0};
  TrackedBytesChange bytes(&total);
  const Families& families = internal::StateOf(*store_).families;
  for (rocksdb::Status s :
       {AdjustRefcount(nullptr, refcount(), "id", 1, &count).status,
        ChangeRefcount(nullptr, families, "id", -1, &count, &gone).status,
        DeleteObject(nullptr, families, &bytes, "id", 1000).status}) {
    EXPECT_TRUE(s.IsInvalidArgument());
    EXPECT_EQ("txn is null", std::string(s.getState()));
  }
}

TEST_F(ObjectOpsTest, ReclaimLeavesADigestEntryThatNamesAnotherObject) {
  ASSERT_TRUE(store_->Put("k", "v").ok());
  const std::string id = test::ObjectIdOf(*store_, "k");
  const auto digests = test::FamilyContents(*store_, kDedupIndex);
  ASSERT_EQ(1u, digests.size());
  const std::string digest = digests.begin()->first;
  test::PutRaw(*store_, kDedupIndex, digest, "someone-else-id!");

  std::atomic<uint64_t> total{1000};
  TrackedBytesChange bytes(&total);
  ASSERT_TRUE(DeleteObject(txn_.get(), internal::StateOf(*store_).families,
                           &bytes, id, 1000)
                  .ok());
  ASSERT_TRUE(txn_->Commit().ok());
  bytes.Commit();
  EXPECT_EQ(999u, total);
  EXPECT_EQ("someone-else-id!",
            test::FamilyContents(*store_, kDedupIndex).at(digest));
  EXPECT_EQ(0u, test::FamilySize(*store_, kObjectStore));
  EXPECT_EQ(0u, test::FamilySize(*store_, kLruIndex));
}

}  // namespace
}  // namespace vantorel::internal
