/*
 * Checks what deleting a key does to the stored records, the tracked byte total, the metrics and
 * the returned status, with damaged records, garbage collection turned off and lock waits among
 * the cases. Tests write through the store, then inspect or alter the records beneath it with
 * helpers, so the effect of a Delete is seen apart from what a read reports. The fixture opens a
 * store before each test; a test that needs other settings changes env_.options and calls Open()
 * again. The suite is instantiated for each backend.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "codec/format.h"
#include "records/object_ops.h"
#include "support/backends.h"
#include "support/consistency.h"
#include "support/row_lock.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "txn/transaction.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

using test::FamilySize;
using test::GetString;
using test::ObjectIdOf;
using test::RefcountOf;

class DeleteFixture : public test::StoreTest {
 protected:
  void SetUp() override { Open(); }

  // Removes an object the way maintenance does, leaving its keys behind.
  void RemoveObject(const std::string& id) {
    auto txn = test::DatabaseOf(*store_).BeginTransaction(1000);
    internal::TrackedBytesChange bytes(
        &internal::StateOf(*store_).tracked_bytes);
    ASSERT_TRUE(internal::DeleteObject(txn.get(), &bytes, id, 1000).ok());
    ASSERT_TRUE(txn->Commit().ok());
    // Comes last, once the transaction has committed: a failed assertion above returns early, so
    // the byte change is not confirmed for a removal that did not happen.
    bytes.Commit();
  }
};

using DeleteTest = test::OnEachBackend<DeleteFixture>;

TEST_P(DeleteTest, MissingKeyIsNotFoundAfterOneAttempt) {
  rocksdb::Status s = store_->Delete("missing");
  EXPECT_TRUE(s.IsNotFound());
  // A missing key is a final answer, not a conflict, so it must not be retried.
  EXPECT_EQ(std::vector<int64_t>{1},
            env_.metrics->Samples("vantorel.delete.attempts"));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.delete.not_found_total"));
  EXPECT_EQ("str status not_found", env_.tracer->LinesOfKind("str").back());
}

TEST_P(DeleteTest, LastReferenceReclaimsTheObject) {
  Put("a", "shared value");
  Put("b", "shared value");
  const std::string id = ObjectIdOf(*store_, "a");
  ASSERT_TRUE(store_->Delete("a").ok());
  // Both keys hold the same content and so share one object; deleting "a" only lowers its count
  // from 2 to 1. The total stays at the 12 bytes of one copy of "shared value".
  EXPECT_EQ(1, RefcountOf(*store_, id));
  EXPECT_EQ(12u, store_->GetTotalStoreBytes());

  // Cleared so that the names, samples and events checked below come from the second Delete alone.
  env_.metrics->Clear();
  env_.tracer->Clear();
  ASSERT_TRUE(store_->Delete("b").ok());
  for (auto family :
       {internal::kObjectStore, internal::kDedupIndex, internal::kRefcount,
        internal::kObjectMeta, internal::kLruIndex, internal::kUserKv}) {
    EXPECT_EQ(0u, FamilySize(*store_, family))
        << internal::kFamilyNames[family];
  }
  EXPECT_EQ(0u, store_->GetTotalStoreBytes());
  // Compared as a whole list, so an added, dropped or reordered metric name fails the test.
  EXPECT_EQ((std::vector<std::string>{
                "vantorel.delete.calls", "vantorel.gc.deleted_objects_total",
                "vantorel.delete.commit_us", "vantorel.delete.latency_us",
                "vantorel.delete.attempts", "vantorel.delete.batch_writes",
                "vantorel.delete.ok_total"}),
            env_.metrics->Names());
  EXPECT_EQ(std::vector<int64_t>{7},
            env_.metrics->Samples("vantorel.delete.batch_writes"));
  EXPECT_EQ((std::vector<std::string>{"event gc.delete_object"}),
            env_.tracer->LinesOfKind("event"));
}

TEST_P(DeleteTest, GcOffLeavesAnOrphan) {
  env_.options.enable_gc = false;
  Open();
  Put("k", "v");
  const std::string id = ObjectIdOf(*store_, "k");
  ASSERT_TRUE(store_->Delete("k").ok());
  // A count of 0 means the record is still there, unlike the reclaiming case, where the refcount
  // family ends up empty.
  EXPECT_EQ(0, RefcountOf(*store_, id));
  EXPECT_EQ(1u, FamilySize(*store_, internal::kObjectStore));
}

TEST_P(DeleteTest, NoRetriesAllowedTimesOutWithoutATransaction) {
  env_.options.max_retries = 0;
  Open();
  // "k" was never written, yet the result is a timeout and not NotFound: with no attempts allowed,
  // the key is not even looked up. The attempts metric still gets a sample, of 0.
  rocksdb::Status s = store_->Delete("k");
  EXPECT_TRUE(s.IsTimedOut());
  EXPECT_EQ("Delete exceeded max_retries", std::string(s.getState()));
  EXPECT_EQ(std::vector<int64_t>{0},
            env_.metrics->Samples("vantorel.delete.attempts"));
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.delete.timed_out_total"));
}

TEST_P(DeleteTest, DamagedCountFailsAndChangesNothing) {
  // One byte short of a uint64 and one byte too long: a count must be exactly 8 bytes.
  for (size_t length : {7, 9}) {
    Put("k", "v");
    const std::string id = ObjectIdOf(*store_, "k");
    test::PutRaw(*store_, internal::kRefcount, id, std::string(length, '\1'));
    rocksdb::Status s = store_->Delete("k");
    EXPECT_TRUE(s.IsCorruption());
    EXPECT_EQ("refcount value is not uint64_le", std::string(s.getState()));
    EXPECT_EQ("v", GetString(*store_, "k"));
    // Puts a valid count back, so that the next round's Put and Delete start from an undamaged
    // object.
    test::PutRaw(*store_, internal::kRefcount, id, internal::EncodeRefcount(1));
  }
}

TEST_P(DeleteTest, ObjectWithoutMetadataCannotBeReclaimed) {
  Put("k", "v");
  const std::string id = ObjectIdOf(*store_, "k");
  test::DeleteRaw(*store_, internal::kObjectMeta, id);
  rocksdb::Status s = store_->Delete("k");
  EXPECT_TRUE(s.IsCorruption());
  EXPECT_EQ("object_meta missing; best-effort cleanup done",
            std::string(s.getState()));
  // The key still reads back, so the failed Delete did not commit the removal of the key or its
  // value.
  EXPECT_EQ("v", GetString(*store_, "k"));
}

TEST_P(DeleteTest, TrackedTotalNeverWrapsBelowZero) {
  Put("k", "a value of some length");
  Open();  // the total restarts at 0
  // The reopened store tracks 0 bytes but reclaims a 22-byte value. A plain unsigned subtraction
  // would give 2^64 - 22, so the total has to stop at 0.
  ASSERT_TRUE(store_->Delete("k").ok());
  EXPECT_EQ(0u, store_->GetTotalStoreBytes());
}

TEST_P(DeleteTest, KeysOfARemovedObjectCanBeDeletedAndRewritten) {
  Put("a", "evicted");
  Put("b", "evicted");
  // One call leaves both keys dangling, since "a" and "b" name the same object.
  RemoveObject(ObjectIdOf(*store_, "a"));
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "a"));

  // The key's own record still exists, so this succeeds instead of returning NotFound, though
  // there is no object left to release.
  EXPECT_TRUE(store_->Delete("a").ok());
  EXPECT_EQ("", ObjectIdOf(*store_, "a"));
  ASSERT_TRUE(store_->Put("b", "fresh").ok());
  EXPECT_EQ("fresh", GetString(*store_, "b"));
  EXPECT_TRUE(Problems().empty());
}

TEST_P(DeleteTest, MissingCountBesideAStoredValueIsStillCorruption) {
  Put("k", "v");
  test::DeleteRaw(*store_, internal::kRefcount, ObjectIdOf(*store_, "k"));
  // Both calls run, in this order, before the loop body checks either. The Put reaches the same
  // error only because the failed Delete left "k" pointing at its object.
  for (rocksdb::Status s : {store_->Delete("k"), store_->Put("k", "other")}) {
    EXPECT_TRUE(s.IsCorruption());
    EXPECT_EQ("refcount underflow", std::string(s.getState()));
  }
}

// A negative lock timeout means the database default when a transaction
// begins; the reclamation's wait, set back after its no-wait digest lock,
// must keep that bound instead of turning into "wait forever".
TEST_P(DeleteTest, DefaultLockTimeoutStillBoundsTheReclamation) {
  env_.options.lock_timeout_ms = -1;
  // A single attempt, so the time taken is that of one lock wait and not of several retries.
  env_.options.max_retries = 1;
  Open();
  Put("k", "v");
  // Locks only the stored value's row, so Delete gets past the key and blocks when it comes to
  // reclaim the object.
  test::RowLock value(*store_, internal::kObjectStore,
                      ObjectIdOf(*store_, "k"));
  ASSERT_TRUE(value.held());
  std::future<rocksdb::Status> deleted =
      std::async(std::launch::async, [this] { return store_->Delete("k"); });
  // The database default is one second; give it ample room.
  const bool returned =
      deleted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  value.Release();  // lets a stuck Delete end, so the test itself ends
  EXPECT_TRUE(returned);
  EXPECT_TRUE(deleted.get().IsTimedOut());
  EXPECT_EQ("v", GetString(*store_, "k"));
  EXPECT_EQ(std::vector<std::string>{}, Problems());
}

INSTANTIATE_TEST_SUITE_P(Backends, DeleteTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel
