// The storage interface's contract (storage/storage.h), on every backend:
// locks of absent records, lock waits and save points, snapshot
// isolation, walks in byte order, MultiGet, and the shared totals.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "storage/storage.h"
#include "support/pg_cluster.h"
#include "support/storage_backends.h"
#include "txn/transaction.h"
#include "vantorel/options.h"

namespace vantorel::internal {
namespace {

using test::StorageBackend;

// Holds RocksDB and PostgreSQL to the same behaviour by running each test on both. A test gets a
// new place and an open database from its backend, changes records through transactions, and reads
// them through ReadView, which the latest state, snapshots and open transactions share, so the
// same helpers serve them. Most lock tests need no second thread: one transaction holds a lock
// while others with a short wait or none try for it. A thread is used where a waiter must block
// until the holder commits. The cluster is registered here during static initialization, before
// gtest runs any test, and gtest owns it.
const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(test::NewPgCluster());

// In milliseconds. Long enough for a waiter to outlast the holder's few steps, yet bounded, so a
// lock that is never released fails the test instead of hanging it.
constexpr int64_t kLongWait = 30000;
// Shown for a record that is not there, so that it differs from an empty value in a comparison.
const char kAbsent[] = "<absent>";

class StorageContractTest : public ::testing::TestWithParam<StorageBackend*> {
 protected:
  // A new place for each test keeps its records and locks apart from those of the others. If this
  // assertion fails, gtest skips the test body but still calls TearDown.
  void SetUp() override {
    place_ = GetParam()->NewPlace();
    ASSERT_TRUE(GetParam()->Open(place_, OpenMode::kWrite, &db_).ok());
  }
  void TearDown() override {
    // Null when SetUp could not open the database. Transactions and snapshots that are locals of a
    // test are already destroyed by now, so none outlives the database.
    if (db_ != nullptr) EXPECT_TRUE(db_->Close().ok());
  }

  // Never null here, because db_ is opened for writing; a read-only database would return null.
  std::unique_ptr<Transaction> Begin(int64_t lock_timeout_ms = kLongWait) {
    return db_->BeginTransaction(lock_timeout_ms);
  }

  // The committed value, kAbsent, or the status.
  static std::string Read(ReadView& view, Family family,
                          const std::string& key) {
    std::string value;
    rocksdb::Status s = view.Get(family, key, &value);
    // Other errors come back as their text, so they show up in the failed comparison instead of
    // passing for an absent record.
    return s.ok() ? value : s.IsNotFound() ? kAbsent : s.ToString();
  }
  std::string Latest(const std::string& key) {
    return Read(db_->Latest(), Family::kUserKv, key);
  }

  // Commits all the records in one transaction of its own. A failed assertion ends only this
  // helper, and the transaction is then dropped without a commit.
  void Write(const std::vector<std::pair<std::string, std::string>>& records,
             Family family = Family::kUserKv) {
    std::unique_ptr<Transaction> txn = Begin();
    for (const auto& [key, value] : records) {
      ASSERT_TRUE(txn->Put(family, key, value).ok());
    }
    ASSERT_TRUE(txn->Commit().ok());
  }

  // Every record of the walk, as "key=value".
  static std::vector<std::string> Walk(ReadView& view, const WalkRange& range,
                                       const std::string& target = "") {
    std::vector<std::string> seen;
    std::unique_ptr<Cursor> cursor = view.NewCursor(Family::kUserKv, range);
    for (cursor->Seek(target); cursor->Valid(); cursor->Next()) {
      // ToString() copies the bytes, so the result does not depend on the cursor once Next() moves
      // it on.
      seen.push_back(cursor->key().ToString() + "=" + cursor->value().ToString());
    }
    // The loop ends at the last record and also when the cursor fails; only the status tells a
    // complete walk from one cut short.
    EXPECT_TRUE(cursor->status().ok()) << cursor->status().ToString();
    return seen;
  }

  // Kept so that a test can open a second database on the same store or ask the backend about lock
  // waiters there.
  std::string place_;
  std::unique_ptr<Database> db_;
};

TEST_P(StorageContractTest, LockingReadOfAnAbsentRecordHoldsItUntilCommit) {
  std::unique_ptr<Transaction> holder = Begin();
  std::string value;
  // NotFound still takes the lock. This is what stops two transactions from both finding the key
  // missing and both creating it.
  ASSERT_TRUE(holder->GetForUpdate(Family::kUserKv, "k", &value).IsNotFound());

  // Without a wait the lock is refused at once, with one when it runs out:
  // both retryable, and the refused transaction goes on or starts again.
  for (int64_t wait : {int64_t{0}, int64_t{100}}) {
    std::unique_ptr<Transaction> other = Begin(wait);
    rocksdb::Status s = other->GetForUpdate(Family::kUserKv, "k", &value);
    EXPECT_TRUE(s.IsTimedOut()) << wait << ": " << s.ToString();
    EXPECT_TRUE(IsRetryable(s));
    EXPECT_TRUE(other->Rollback().ok());
  }

  rocksdb::Status waiter_status;
  std::string waiter_value;
  // Uses the long wait, so it blocks on the holder's lock instead of timing out as the two
  // attempts above do.
  std::thread waiter([&] {
    std::unique_ptr<Transaction> txn = Begin();
    waiter_status = txn->GetForUpdate(Family::kUserKv, "k", &waiter_value);
    if (waiter_status.ok()) waiter_status = txn->Commit();
  });
  // Gives the waiter the chance to block before the holder commits. False means it was not seen
  // waiting, so the check of its value below is made only on true.
  const bool seen_waiting = GetParam()->AwaitLockWaiter(place_);
  ASSERT_TRUE(holder->Put(Family::kUserKv, "k", "made").ok());
  ASSERT_TRUE(holder->Commit().ok());
  // The thread writes waiter_status and waiter_value without a lock, so they may be read only
  // after the join.
  waiter.join();
  EXPECT_TRUE(waiter_status.ok()) << waiter_status.ToString();
  // A waiter seen waiting reads what the holder committed.
  if (seen_waiting) EXPECT_EQ("made", waiter_value);
}

// A batch's plain read takes no lock and reads after the locks before it:
// the state the holder of the key's lock committed, not the one before.
TEST_P(StorageContractTest, PlainReadOfABatchReadsAfterTheLockBeforeIt) {
  // The tests that use the key expiry family create it first.
  ASSERT_TRUE(db_->CreateExpiryFamilies().ok());
  std::unique_ptr<Transaction> holder = Begin();
  std::string value;
  ASSERT_TRUE(holder->GetForUpdate(Family::kUserKv, "k", &value).IsNotFound());
  ASSERT_TRUE(
      holder->GetForUpdate(Family::kKeyExpiry, "held", &value).IsNotFound());

  // With no wait allowed, any attempt to lock "held" would be refused at once. Both reads being
  // answered therefore shows that the second one took no lock.
  std::unique_ptr<Transaction> untried = Begin(0);
  std::string other, held;
  std::vector<LockedRead> unlocked = {
      {Family::kUserKv, "other", &other, {}},
      {Family::kKeyExpiry, "held", &held, {}, /*lock=*/false}};
  EXPECT_EQ(2u, untried->GetForUpdateBatch(&unlocked));
  EXPECT_TRUE(unlocked[1].status.IsNotFound()) << unlocked[1].status.ToString();
  EXPECT_TRUE(untried->Rollback().ok());

  size_t waiter_done = 0;
  rocksdb::Status expiry_status;
  std::string key_value, expiry_value;
  std::thread waiter([&] {
    std::unique_ptr<Transaction> txn = Begin();
    std::vector<LockedRead> reads = {
        {Family::kUserKv, "k", &key_value, {}},
        {Family::kKeyExpiry, "k", &expiry_value, {}, /*lock=*/false}};
    waiter_done = txn->GetForUpdateBatch(&reads);
    expiry_status = reads[1].status;
    EXPECT_TRUE(txn->Rollback().ok());
  });
  // Held since before the waiter began: it reads after the commit, seen
  // waiting or not.
  GetParam()->AwaitLockWaiter(place_);
  ASSERT_TRUE(holder->Put(Family::kUserKv, "k", "made").ok());
  // Must be in the same commit as "k", whose lock is what the waiter is blocked on. When that lock
  // is freed, the expiry is there to read.
  ASSERT_TRUE(holder->PutUntracked(Family::kKeyExpiry, "k", "when").ok());
  ASSERT_TRUE(holder->Commit().ok());
  waiter.join();
  EXPECT_EQ(2u, waiter_done);
  ASSERT_TRUE(expiry_status.ok()) << expiry_status.ToString();
  EXPECT_EQ("when", expiry_value);
  EXPECT_EQ("made", key_value);
}

// A caller that wants only the lock passes a null value. Either status is accepted, since no value
// is asked for and only the lock is promised, for present and absent records alike.
TEST_P(StorageContractTest, LockingReadWithoutAValueOnlyLocks) {
  Write({{"present", "1"}});
  std::unique_ptr<Transaction> txn = Begin();
  for (const char* key : {"present", "absent"}) {
    const rocksdb::Status s =
        txn->GetForUpdate(Family::kUserKv, key, static_cast<std::string*>(nullptr));
    EXPECT_TRUE(s.ok() || s.IsNotFound()) << key << ": " << s.ToString();
  }
  // A second transaction that may not wait makes the locks visible: a held one answers TimedOut at
  // once.
  std::unique_ptr<Transaction> other = Begin(0);
  std::string value;
  for (const char* key : {"present", "absent"}) {
    EXPECT_TRUE(other->GetForUpdate(Family::kUserKv, key, &value).IsTimedOut())
        << key;
  }
  EXPECT_TRUE(other->Rollback().ok());
  EXPECT_TRUE(txn->Commit().ok());
}

// Compares the two ways to end a save point. Rolling back drops the write of "undone" and the lock
// on "passed", while popping keeps the lock on "popped". Either way the save point is used up, and
// work done before it stays.
TEST_P(StorageContractTest, SavePointRollbackUndoesWritesAndReleasesLocks) {
  std::unique_ptr<Transaction> txn = Begin();
  ASSERT_TRUE(txn->Put(Family::kUserKv, "kept", "1").ok());
  txn->SetSavePoint();
  std::string value;
  ASSERT_TRUE(txn->GetForUpdate(Family::kUserKv, "passed", &value).IsNotFound());
  ASSERT_TRUE(txn->Put(Family::kUserKv, "undone", "2").ok());
  ASSERT_TRUE(txn->RollbackToSavePoint().ok());
  txn->SetSavePoint();
  ASSERT_TRUE(txn->GetForUpdate(Family::kUserKv, "popped", &value).IsNotFound());
  ASSERT_TRUE(txn->PopSavePoint().ok());

  // Must probe while txn is still open, because its commit would release the locks in question.
  std::unique_ptr<Transaction> other = Begin(0);
  EXPECT_TRUE(other->GetForUpdate(Family::kUserKv, "passed", &value).IsNotFound())
      << "the lock taken after the save point is released";
  EXPECT_TRUE(other->GetForUpdate(Family::kUserKv, "popped", &value).IsTimedOut())
      << "a popped save point keeps its locks";
  EXPECT_TRUE(other->Rollback().ok());
  // The first save point went with the rollback and the second with the pop, so none is left to
  // return to.
  EXPECT_TRUE(txn->RollbackToSavePoint().IsNotFound());
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_EQ("1", Latest("kept"));
  EXPECT_EQ(kAbsent, Latest("undone"));
}

// A refused lock must not cost the transaction the work it did before. In PostgreSQL an error
// makes a transaction reject further statements until it is rolled back, at least to a save point,
// so the rollback here is what allows the write of "after".
TEST_P(StorageContractTest, LockTimeoutInsideASavePointIsRolledBackTo) {
  std::unique_ptr<Transaction> holder = Begin();
  std::string value;
  ASSERT_TRUE(holder->GetForUpdate(Family::kUserKv, "held", &value).IsNotFound());

  std::unique_ptr<Transaction> txn = Begin(100);
  ASSERT_TRUE(txn->Put(Family::kUserKv, "before", "1").ok());
  txn->SetSavePoint();
  EXPECT_TRUE(txn->GetForUpdate(Family::kUserKv, "held", &value).IsTimedOut());
  ASSERT_TRUE(txn->RollbackToSavePoint().ok());
  ASSERT_TRUE(txn->Put(Family::kUserKv, "after", "2").ok());
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_EQ("1", Latest("before"));
  EXPECT_EQ("2", Latest("after"));
  EXPECT_TRUE(holder->Rollback().ok());
}

TEST_P(StorageContractTest, TransactionReadsItsOwnWrites) {
  Write({{"gone", "0"}});
  std::unique_ptr<Transaction> txn = Begin();
  ASSERT_TRUE(txn->Put(Family::kUserKv, "new", "1").ok());
  // An untracked write must be visible to its own transaction just like a tracked one.
  ASSERT_TRUE(txn->PutUntracked(Family::kObjectStore, "obj", "bytes").ok());
  ASSERT_TRUE(txn->Delete(Family::kUserKv, "gone").ok());
  EXPECT_EQ("1", Read(*txn, Family::kUserKv, "new"));
  EXPECT_EQ("bytes", Read(*txn, Family::kObjectStore, "obj"));
  EXPECT_EQ(kAbsent, Read(*txn, Family::kUserKv, "gone"));
  // A walk has to merge the pending writes with the stored records: "new" appears before its
  // commit, and "gone" is left out although it is still stored.
  EXPECT_EQ((std::vector<std::string>{"new=1"}), Walk(*txn, WalkRange()));
  EXPECT_EQ("0", Latest("gone")) << "nothing is visible before the commit";
  EXPECT_EQ(kAbsent, Latest("new"));
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_EQ("1", Latest("new"));
  EXPECT_EQ(kAbsent, Latest("gone"));
}

// Writes of one record, among others, in one transaction: the last one
// stands, seen by the transaction and after its commit.
TEST_P(StorageContractTest, WritesOfOneRecordApplyInTheirOrder) {
  Write({{"b", "old"}});
  std::unique_ptr<Transaction> txn = Begin();
  // Writes to "a" and "b" alternate, so a backend that groups writes must still keep the order for
  // each record. "a" goes 1, deleted, 2 and ends as 2; "b" goes deleted, new, deleted and ends
  // absent. The refcount record "a" is another record, put and then deleted.
  ASSERT_TRUE(txn->Put(Family::kUserKv, "a", "1").ok());
  ASSERT_TRUE(txn->PutUntracked(Family::kRefcount, "a", "count").ok());
  ASSERT_TRUE(txn->Delete(Family::kUserKv, "a").ok());
  ASSERT_TRUE(txn->Delete(Family::kUserKv, "b").ok());
  ASSERT_TRUE(txn->Put(Family::kUserKv, "a", "2").ok());
  ASSERT_TRUE(txn->DeleteUntracked(Family::kRefcount, "a").ok());
  ASSERT_TRUE(txn->Put(Family::kUserKv, "b", "new").ok());
  ASSERT_TRUE(txn->Delete(Family::kUserKv, "b").ok());
  // A run longer than any one statement of writes takes.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(txn->PutUntracked(Family::kObjectStore, "o" + std::to_string(i),
                                  std::to_string(i))
                    .ok());
  }
  // Makes the same checks twice, first through the open transaction and then on the latest state.
  // The order matters, because the commit happens at the start of the second pass.
  for (ReadView* view : {static_cast<ReadView*>(txn.get()), &db_->Latest()}) {
    if (view == &db_->Latest()) ASSERT_TRUE(txn->Commit().ok());
    EXPECT_EQ("2", Read(*view, Family::kUserKv, "a"));
    EXPECT_EQ(kAbsent, Read(*view, Family::kUserKv, "b"));
    EXPECT_EQ(kAbsent, Read(*view, Family::kRefcount, "a"));
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(std::to_string(i),
                Read(*view, Family::kObjectStore, "o" + std::to_string(i)));
    }
  }
}

// A transaction's plain reads are not fixed to the state at its first read: "k" is absent at first
// and "later" once another transaction has committed it. The plain read takes no lock, so that
// other write is not held up, and the pending write of "free" makes no difference.
TEST_P(StorageContractTest, PlainReadsSeeTheLatestCommits) {
  std::unique_ptr<Transaction> txn = Begin();
  EXPECT_EQ(kAbsent, Read(*txn, Family::kUserKv, "k"));
  ASSERT_TRUE(txn->PutUntracked(Family::kObjectStore, "free", "1").ok());
  Write({{"k", "later"}});
  EXPECT_EQ("later", Read(*txn, Family::kUserKv, "k"));
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_EQ("1", Read(db_->Latest(), Family::kObjectStore, "free"));
}

TEST_P(StorageContractTest, ManyAndLargeWritesCommitTogether) {
  std::unique_ptr<Transaction> txn = Begin();
  constexpr int kRecords = 1500;
  // Every fifth record, 300 of the 1500, carries this value of 64 KiB, so one commit takes nearly
  // 19 MiB besides the many small records.
  const std::string large(64 * 1024, 'v');
  for (int i = 0; i < kRecords; ++i) {
    char key[16];
    // The zeros keep byte order equal to number order, k00009 before k00010. The walk below relies
    // on this when it takes its own count as the record's index.
    std::snprintf(key, sizeof(key), "k%05d", i);
    ASSERT_TRUE(txn->PutUntracked(Family::kUserKv, key, i % 5 ? "v" : large).ok());
  }
  ASSERT_TRUE(txn->Commit().ok());
  std::unique_ptr<Cursor> cursor = db_->Latest().NewCursor(Family::kUserKv, {});
  int seen = 0;
  for (cursor->Seek(""); cursor->Valid(); cursor->Next()) {
    EXPECT_EQ(seen % 5 ? 1u : large.size(), cursor->value().size());
    ++seen;
  }
  EXPECT_TRUE(cursor->status().ok());
  EXPECT_EQ(kRecords, seen);
}

// All three kinds of change are committed after the snapshot: "a" overwritten, "b" deleted and "c"
// added. None may show through it, while the latest state shows each.
TEST_P(StorageContractTest, SnapshotSeesOneStateAndItsWalksToo) {
  Write({{"a", "1"}, {"b", "1"}});
  std::unique_ptr<ReadView> snapshot;
  ASSERT_TRUE(db_->NewSnapshot(&snapshot).ok());
  std::unique_ptr<Transaction> txn = Begin();
  ASSERT_TRUE(txn->Put(Family::kUserKv, "a", "2").ok());
  ASSERT_TRUE(txn->Delete(Family::kUserKv, "b").ok());
  ASSERT_TRUE(txn->Put(Family::kUserKv, "c", "2").ok());
  ASSERT_TRUE(txn->Commit().ok());

  EXPECT_EQ("1", Read(*snapshot, Family::kUserKv, "a"));
  EXPECT_EQ("1", Read(*snapshot, Family::kUserKv, "b"));
  EXPECT_EQ(kAbsent, Read(*snapshot, Family::kUserKv, "c"));
  // A chunk of 1 splits even this walk of two records, so the later part must also come from the
  // snapshot and not from newer commits.
  WalkRange by_one;
  by_one.chunk = 1;
  EXPECT_EQ((std::vector<std::string>{"a=1", "b=1"}), Walk(*snapshot, by_one));
  EXPECT_EQ((std::vector<std::string>{"a=2", "c=2"}),
            Walk(db_->Latest(), by_one));
}

TEST_P(StorageContractTest, AnEndedSnapshotLeavesNoStaleStateBehind) {
  for (int round = 0; round < 3; ++round) {
    const std::string value = std::to_string(round);
    {
      // The inner scope ends the snapshot before the write. Round 0 finds no record, round 1 reads
      // "0" and round 2 reads "1", each time the value of the round before.
      std::unique_ptr<ReadView> snapshot;
      ASSERT_TRUE(db_->NewSnapshot(&snapshot).ok());
      EXPECT_EQ(round == 0 ? kAbsent : std::to_string(round - 1),
                Read(*snapshot, Family::kUserKv, "k"));
    }
    Write({{"k", value}});
    EXPECT_EQ(value, Latest("k"));
    // A new transaction must see the value just written too, not the state of the snapshot that
    // ended.
    std::unique_ptr<Transaction> txn = Begin();
    EXPECT_EQ(value, Read(*txn, Family::kUserKv, "k"));
    EXPECT_TRUE(txn->Rollback().ok());
  }
}

TEST_P(StorageContractTest, WalksKeepByteOrderAndTheirRange) {
  // Keys that are easy to misplace: zero bytes, which end a C string and so need an explicit
  // length, keys that are prefixes of others, and bytes on both sides of 0x80, which a signed
  // comparison would put in the wrong order.
  std::vector<std::string> keys = {
      std::string(1, '\0'), std::string(2, '\0'), "a", std::string("a\0", 2),
      "a\xff", "ab", "\x7f", "\x80", "\xff", "\xff\xff", "b"};
  std::vector<std::pair<std::string, std::string>> records;
  for (const std::string& key : keys) records.emplace_back(key, "v");
  Write(records);
  // std::string compares its characters as unsigned bytes, so the sort gives the order expected of
  // the walks.
  std::sort(keys.begin(), keys.end());  // memcmp order
  auto with_values = [](std::vector<std::string> from) {
    for (std::string& key : from) key += "=v";
    return from;
  };
  // Chunks of 1 and 2 split the walk of 11 keys many times and 1000 does not split it. The result
  // must be the same, with nothing lost or repeated where chunks meet.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{1000}}) {
    WalkRange all;
    all.chunk = chunk;
    EXPECT_EQ(with_values(keys), Walk(db_->Latest(), all)) << chunk;
    WalkRange part;
    // The lower bound is included and the upper one is not: "a" is in the result, and "\xff",
    // itself a stored key, is not.
    part.lower = "a";
    part.upper = "\xff";
    part.chunk = chunk;
    EXPECT_EQ(with_values({"a", std::string("a\0", 2), "ab", "a\xff", "b",
                           "\x7f", "\x80"}),
              Walk(db_->Latest(), part))
        << chunk;
    // The target is not a key. It sorts after "a\xff" and before "b", so the walk starts at "b"
    // and still stops at the upper bound.
    EXPECT_EQ(with_values({"b", "\x7f", "\x80"}),
              Walk(db_->Latest(), part, "a\xff\xff"))
        << chunk;
  }
}

TEST_P(StorageContractTest, MultiGetAnswersEachKeyDuplicatesAndAbsentOnes) {
  Write({{"a", "1"}, {"b", "2"}});
  std::unique_ptr<Transaction> txn = Begin();
  ASSERT_TRUE(txn->Put(Family::kUserKv, "c", "3").ok());
  const std::vector<std::string> keys = {"a", "x", "a", "c", "b", ""};
  // The slices point into keys, which must therefore stay unchanged while they are in use.
  std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
  const std::vector<std::string> expected = {"1", kAbsent, "1", "3", "2", kAbsent};
  for (ReadView* view : {static_cast<ReadView*>(txn.get()), &db_->Latest()}) {
    std::vector<rocksdb::PinnableSlice> values;
    std::vector<rocksdb::Status> statuses;
    view->MultiGet(Family::kUserKv, slices, &values, &statuses);
    ASSERT_EQ(keys.size(), values.size());
    ASSERT_EQ(keys.size(), statuses.size());
    std::vector<std::string> seen;
    for (size_t i = 0; i < keys.size(); ++i) {
      seen.push_back(statuses[i].ok() ? values[i].ToString()
                     : statuses[i].IsNotFound() ? kAbsent
                                                : statuses[i].ToString());
    }
    if (view == txn.get()) {
      EXPECT_EQ(expected, seen);
    } else {
      std::vector<std::string> committed = expected;
      // Index 3 is "c", which only the open transaction has written and which is never committed.
      committed[3] = kAbsent;
      EXPECT_EQ(committed, seen);
    }
  }
}

// Each read in its own family: the same key in three families, a key read
// twice, absent ones, bytes that text would mangle.
TEST_P(StorageContractTest, GetBatchAnswersEachReadInItsFamily) {
  // The length is given because the string starts with a zero byte.
  const std::string binary("\0\xff\0", 3);
  ASSERT_TRUE(db_->CreateExpiryFamilies().ok());
  Write({{"k", "kv"}, {binary, binary}});
  Write({{"k", "expiry"}}, Family::kKeyExpiry);
  Write({{"k", "object"}}, Family::kObjectStore);
  const std::vector<std::pair<Family, std::string>> asked = {
      {Family::kUserKv, "k"},      {Family::kKeyExpiry, "k"},
      {Family::kUserKv, "absent"}, {Family::kObjectStore, "k"},
      {Family::kUserKv, binary},   {Family::kUserKv, "k"},
      {Family::kRefcount, "k"},
  };
  const std::vector<std::string> expected = {
      "kv", "expiry", kAbsent, "object", binary, "kv", kAbsent};
  std::unique_ptr<Transaction> txn = Begin();
  for (ReadView* view : {&db_->Latest(), static_cast<ReadView*>(txn.get())}) {
    // Sized once, before the reads take pointers to its elements; growing it later could move
    // them. The old text would show up if a read reported success without storing its value.
    std::vector<std::string> values(asked.size(), "stale");
    std::vector<PointRead> reads;
    for (size_t i = 0; i < asked.size(); ++i) {
      reads.push_back({asked[i].first, asked[i].second, &values[i], {}});
    }
    view->GetBatch(&reads);
    std::vector<std::string> seen;
    for (size_t i = 0; i < reads.size(); ++i) {
      seen.push_back(reads[i].status.ok() ? values[i]
                     : reads[i].status.IsNotFound()
                         ? kAbsent
                         : reads[i].status.ToString());
    }
    EXPECT_EQ(expected, seen);
  }
  EXPECT_TRUE(txn->Rollback().ok());
}

// The store's own lock wait (which PostgreSQL's connections start with) and
// another one set for a transaction each bound the wait, whichever came
// first on the connection: neither waits forever.
TEST_P(StorageContractTest, EveryLockWaitBoundsItsTransaction) {
  // Keeps its lock until the end of the test on this same thread, so each attempt below can end
  // only by timing out.
  std::unique_ptr<Transaction> holder = Begin();
  std::string value;
  ASSERT_TRUE(
      holder->GetForUpdate(Family::kUserKv, "held", &value).IsNotFound());
  // The default from Options, not a value of this test, so the test lasts at least as long as the
  // two waits of that length.
  const int64_t stores = Options().lock_timeout_ms;
  for (int64_t wait : {stores, int64_t{100}, stores}) {
    std::unique_ptr<Transaction> txn = Begin(wait);
    EXPECT_TRUE(txn->GetForUpdate(Family::kUserKv, "held", &value).IsTimedOut())
        << wait;
    EXPECT_TRUE(txn->Rollback().ok());
  }
  EXPECT_TRUE(holder->Rollback().ok());
}

// The batch takes its locks in order. "a" is read and locked, "b" is absent but locked all the
// same, "c" is refused, and "d" is never tried and reads Incomplete. The result, 2, is the number
// of reads answered before the refusal.
TEST_P(StorageContractTest, LockedBatchStopsAtTheFirstRefusedLock) {
  Write({{"a", "1"}});
  std::unique_ptr<Transaction> holder = Begin();
  std::string value;
  ASSERT_TRUE(holder->GetForUpdate(Family::kUserKv, "c", &value).IsNotFound());

  std::unique_ptr<Transaction> txn = Begin(0);
  std::string values[4];
  std::vector<LockedRead> reads = {{Family::kUserKv, "a", &values[0], {}},
                                   {Family::kUserKv, "b", &values[1], {}},
                                   {Family::kUserKv, "c", &values[2], {}},
                                   {Family::kUserKv, "d", &values[3], {}}};
  EXPECT_EQ(2u, txn->GetForUpdateBatch(&reads));
  EXPECT_TRUE(reads[0].status.ok());
  EXPECT_EQ("1", values[0]);
  EXPECT_TRUE(reads[1].status.IsNotFound());
  EXPECT_TRUE(reads[2].status.IsTimedOut()) << reads[2].status.ToString();
  EXPECT_TRUE(reads[3].status.IsIncomplete());

  std::unique_ptr<Transaction> other = Begin(0);
  EXPECT_TRUE(other->GetForUpdate(Family::kUserKv, "d", &value).IsNotFound())
      << "no lock is taken past the refused one";
  // The refusal does not give back the locks taken before it; they last until the transaction
  // ends.
  EXPECT_TRUE(other->GetForUpdate(Family::kUserKv, "b", &value).IsTimedOut());
  EXPECT_TRUE(other->Rollback().ok());
  EXPECT_TRUE(txn->Commit().ok());
  EXPECT_TRUE(holder->Rollback().ok());
}

TEST_P(StorageContractTest, SharedTotalsSumEveryCommitOfConcurrentAdders) {
  // Only a backend that keeps its totals in the store can pass the rest.
  if (!db_->SharesTotals()) GTEST_SKIP() << "no shared totals";
  constexpr int kThreads = 8;
  constexpr int kCommits = 25;
  std::vector<std::thread> adders;
  // One slot for each thread, so the counts need no lock; they are read after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run.
    adders.emplace_back([&, t] {
      for (int i = 0; i < kCommits; ++i) {
        std::unique_ptr<Transaction> txn = Begin();
        txn->AddToTotal(kTotalKeys, 1);
        // A different amount for each commit, so a lost or doubled one changes the sum: thread 2
        // adds 2003 at i = 3. All 200 commits together add 702400.
        txn->AddToTotal(kTotalTrackedBytes, t * 1000 + i);
        if (!txn->Commit().ok()) ++failures[t];
        // Rolled back, or rolled back to a save point: not counted.
        std::unique_ptr<Transaction> undone = Begin();
        // This amount, added before the save point, is dropped by the full rollback; the 7 added
        // after it goes with the rollback to the save point.
        undone->AddToTotal(kTotalKeys, 100);
        undone->SetSavePoint();
        undone->AddToTotal(kTotalTrackedBytes, 7);
        undone->RollbackToSavePoint();
        undone->Rollback();
      }
    });
  }
  for (std::thread& adder : adders) adder.join();
  EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
  int64_t keys = 0, bytes = 0, expected_bytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCommits; ++i) expected_bytes += t * 1000 + i;
  }
  ASSERT_TRUE(db_->ReadTotal(kTotalKeys, &keys).ok());
  ASSERT_TRUE(db_->ReadTotal(kTotalTrackedBytes, &bytes).ok());
  EXPECT_EQ(kThreads * kCommits, keys);
  EXPECT_EQ(expected_bytes, bytes);

  // A reset replaces the total and later amounts build on it, negative ones included: 5 - 2 = 3.
  // The other total must stay as it was.
  ASSERT_TRUE(db_->ResetTotal(kTotalKeys, 5).ok());
  std::unique_ptr<Transaction> txn = Begin();
  txn->AddToTotal(kTotalKeys, -2);
  ASSERT_TRUE(txn->Commit().ok());
  ASSERT_TRUE(db_->ReadTotal(kTotalKeys, &keys).ok());
  EXPECT_EQ(3, keys);
  ASSERT_TRUE(db_->ReadTotal(kTotalTrackedBytes, &bytes).ok());
  EXPECT_EQ(expected_bytes, bytes);
}

// The reader opens the place while db_ still has it open for writing, and sees what was committed
// before.
TEST_P(StorageContractTest, ReadOnlyOpenReadsAndBeginsNoTransaction) {
  Write({{"k", "v"}});
  std::unique_ptr<Database> reader;
  ASSERT_TRUE(GetParam()->Open(place_, OpenMode::kReadOnly, &reader).ok());
  EXPECT_EQ(OpenMode::kReadOnly, reader->mode());
  EXPECT_EQ(nullptr, reader->BeginTransaction(0));
  EXPECT_EQ("v", Read(reader->Latest(), Family::kUserKv, "k"));
  EXPECT_TRUE(reader->Close().ok());
}

// Nothing has been written to the new place, and opening it for reading must not create a store.
// The message is searched for its fixed part only, since the place follows it.
TEST_P(StorageContractTest, ReadOnlyOpenOfAMissingStoreIsNotFound) {
  std::unique_ptr<Database> reader;
  const rocksdb::Status s =
      GetParam()->Open(GetParam()->NewPlace(), OpenMode::kReadOnly, &reader);
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_NE(std::string::npos, s.ToString().find("no vantorel store at "));
  EXPECT_EQ(nullptr, reader);
}

// The backend's name becomes part of the test's name, so it must be unique and valid there.
INSTANTIATE_TEST_SUITE_P(Backends, StorageContractTest,
                         ::testing::Values(test::RocksDbBackend(),
                                           test::PostgresBackend()),
                         [](const auto& info) { return info.param->name(); });

}  // namespace
}  // namespace vantorel::internal
