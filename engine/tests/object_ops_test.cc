/*
 * Tests the functions that change an object's reference count and delete its records. Some tests
 * call them directly on a transaction and read the families raw to see what remains. The
 * parameterized one goes through Store instead: it stores a value, damages its records, reopens
 * the store, possibly under another normalization mode, and lets Sweep reclaim the object.
 */
#include "records/object_ops.h"

#include <gtest/gtest.h>

#include "codec/format.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "txn/transaction.h"

namespace vantorel::internal {
namespace {

class ObjectOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    store_ = test::OpenStore(dir_.Sub("db"));
    txn_ = test::DatabaseOf(*store_).BeginTransaction(1000);
  }

  static Family refcount() { return Family::kRefcount; }

  // Members are destroyed in reverse order, so the transaction goes before its store, and the
  // store before its directory.
  test::ScratchDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<internal::Transaction> txn_;
};

TEST_F(ObjectOpsTest, AdjustRefcountCountsUpFromNothingAndRefusesUnderflow) {
  uint64_t count = 99;
  // A missing count reads as zero, so +1 gives 1. The later calls use the same uncommitted
  // transaction and see this change.
  ASSERT_TRUE(AdjustRefcount(txn_.get(), refcount(), "id", +1, &count).ok());
  EXPECT_EQ(1u, count);
  ASSERT_TRUE(AdjustRefcount(txn_.get(), refcount(), "id", -1, &count).ok());
  EXPECT_EQ(0u, count);
  // Set again so that the refused call can be seen to leave the output untouched.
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
  for (rocksdb::Status s :
       {AdjustRefcount(nullptr, refcount(), "id", 1, &count).status,
        ChangeRefcount(nullptr, "id", -1, &count, &gone).status,
        DeleteObject(nullptr, &bytes, "id", 1000).status}) {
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
  // The digest now names another object, so removing the entry along with this object would take
  // it from its new owner.
  test::PutRaw(*store_, kDedupIndex, digest, "someone-else-id!");

  std::atomic<uint64_t> total{1000};
  TrackedBytesChange bytes(&total);
  ASSERT_TRUE(DeleteObject(txn_.get(), &bytes, id, 1000).ok());
  // The transaction commits before the byte change does, so the total drops only once the records
  // are gone: 1000 less the one byte of "v" is 999.
  ASSERT_TRUE(txn_->Commit().ok());
  bytes.Commit();
  EXPECT_EQ(999u, total);
  EXPECT_EQ("someone-else-id!",
            test::FamilyContents(*store_, kDedupIndex).at(digest));
  EXPECT_EQ(0u, test::FamilySize(*store_, kObjectStore));
  EXPECT_EQ(0u, test::FamilySize(*store_, kLruIndex));
}

struct MetalessCase {
  const char* name;
  NormalizationMode stored_under;
  NormalizationMode swept_under;
};

class MetalessOrphanTest : public testing::TestWithParam<MetalessCase> {};

// Maintenance has no other way to reclaim an object whose metadata is
// gone: what is found of it goes, its digest entry found through its value
// under whichever mode stored it, so that equal content is stored afresh.
TEST_P(MetalessOrphanTest, SweepReclaimsWhatIsFoundOfIt) {
  test::ScratchDir dir;
  Options options;
  options.enable_gc = false;
  options.normalization_mode = GetParam().stored_under;
  std::unique_ptr<Store> store = test::OpenStore(dir.Sub("db"), options);
  // The double space and the capitals make the normalized text differ from the value, so the
  // digest depends on the mode. In ModeChangedSince, Sweep must find an entry made under ASCII
  // while the store runs under NONE.
  ASSERT_TRUE(store->Put("k", "Some  Text").ok());
  const std::string id = test::ObjectIdOf(*store, "k");
  ASSERT_TRUE(store->Delete("k").ok());
  test::DeleteRaw(*store, kObjectMeta, id);
  // RocksDB locks an open database's directory, so the first store must be closed before the
  // second opens it.
  store.reset();
  options.normalization_mode = GetParam().swept_under;
  store = test::OpenStore(dir.Sub("db"), options);

  uint64_t swept = 0;
  ASSERT_TRUE(store->Sweep(&swept).ok());
  EXPECT_EQ(1u, swept);
  for (ColumnFamily family : {kObjectStore, kRefcount, kDedupIndex}) {
    EXPECT_EQ(0u, test::FamilySize(*store, family)) << kFamilyNames[family];
  }
  ASSERT_TRUE(store->Sweep(&swept).ok());
  EXPECT_EQ(0u, swept);
  ASSERT_TRUE(store->Put("again", "Some  Text").ok());
  // The value comes back as it was given, with both spaces and its capitals, under ASCII mode too.
  EXPECT_EQ("Some  Text", test::GetString(*store, "again"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MetalessOrphanTest,
    testing::Values(MetalessCase{"Exact", NormalizationMode::NONE,
                                 NormalizationMode::NONE},
                    MetalessCase{"Normalized", NormalizationMode::ASCII,
                                 NormalizationMode::ASCII},
                    MetalessCase{"ModeChangedSince", NormalizationMode::ASCII,
                                 NormalizationMode::NONE}),
    [](const testing::TestParamInfo<MetalessCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace vantorel::internal
