// Transactions of the RocksDB backend: rocksdb::Transaction's pessimistic
// row locks, one call of it per call of the interface.

#include <utility>
#include <vector>

#include "storage/rocksdb/rocks_views.h"

namespace vantorel::internal {

namespace {

// Writes to a missing family fail with this, while reads of one answer NotFound: a read can
// truthfully say the key is absent, but a write reported OK would be lost.
rocksdb::Status NoFamily(Family family) {
  return rocksdb::Status::InvalidArgument(std::string("no family ") +
                                          FamilyName(family));
}

// Each read or write looks up its handle through the database when called, so a family published
// after the transaction began is usable by its later calls.
class RocksTransaction final : public Transaction {
 public:
  RocksTransaction(const RocksDatabase& database,
                   std::unique_ptr<rocksdb::Transaction> txn)
      : database_(database), txn_(std::move(txn)) {}

  using ReadView::Get;
  // Reads through the transaction, so its own uncommitted indexed writes hide the committed
  // values; takes no lock.
  rocksdb::Status Get(Family family, std::string_view key,
                      rocksdb::PinnableSlice* value) override {
    rocksdb::ColumnFamilyHandle* handle = database_.handle(family);
    if (handle == nullptr) return rocksdb::Status::NotFound();
    return txn_->Get(rocksdb::ReadOptions(), handle, SliceOf(key), value);
  }

  void MultiGet(Family family, const std::vector<rocksdb::Slice>& keys,
                std::vector<rocksdb::PinnableSlice>* values,
                std::vector<rocksdb::Status>* statuses) override {
    MultiGetFamily(database_, family, keys.size(), values, statuses,
                   [&](rocksdb::ColumnFamilyHandle* handle) {
                     // The raw arrays are as long as `keys`, because MultiGetFamily sizes both
                     // vectors before it runs this callback.
                     txn_->MultiGet(rocksdb::ReadOptions(), handle, keys.size(),
                                    keys.data(), values->data(),
                                    statuses->data());
                   });
  }

  std::unique_ptr<Cursor> NewCursor(Family family,
                                    const WalkRange& range) override {
    // The cursor comes first, since the iterator must be made with the cursor's own options, whose
    // upper bound points into the cursor.
    auto cursor = std::make_unique<RocksCursor>(rocksdb::ReadOptions(), range);
    rocksdb::ColumnFamilyHandle* handle = database_.handle(family);
    if (handle != nullptr) {
      cursor->Attach(txn_->GetIterator(cursor->options(), handle));
    }
    return cursor;
  }

  // Locks the key before reading it, and the lock stays even when the key is NotFound, which keeps
  // others from inserting it. A missing family returns NotFound with nothing locked.
  rocksdb::Status GetForUpdate(Family family, std::string_view key,
                               std::string* value) override {
    rocksdb::ColumnFamilyHandle* handle = database_.handle(family);
    if (handle == nullptr) return rocksdb::Status::NotFound();
    return txn_->GetForUpdate(rocksdb::ReadOptions(), handle, SliceOf(key),
                              value);
  }

  // Runs the reads in vector order, so locks are taken in that order, and returns the index of the
  // first that failed, or the size when none did. NotFound counts as an answer. With three reads
  // where the second times out, the result is 1, the third stays Incomplete, and the first one's
  // lock is still held.
  size_t GetForUpdateBatch(std::vector<LockedRead>* reads) override {
    for (LockedRead& read : *reads) read.status = rocksdb::Status::Incomplete();
    for (size_t i = 0; i < reads->size(); ++i) {
      LockedRead& read = (*reads)[i];
      read.status = read.lock ? GetForUpdate(read.family, read.key, read.value)
                              : Get(read.family, read.key, read.value);
      if (!read.status.ok() && !read.status.IsNotFound()) return i;
    }
    return reads->size();
  }

  rocksdb::Status Put(Family family, std::string_view key,
                      std::string_view value) override {
    rocksdb::ColumnFamilyHandle* handle = database_.handle(family);
    if (handle == nullptr) return NoFamily(family);
    return txn_->Put(handle, SliceOf(key), SliceOf(value));
  }

  rocksdb::Status Delete(Family family, std::string_view key) override {
    rocksdb::ColumnFamilyHandle* handle = database_.handle(family);
    if (handle == nullptr) return NoFamily(family);
    return txn_->Delete(handle, SliceOf(key));
  }

  // Untracked writes skip the check for conflicts with a snapshot of the transaction, but still
  // take the key's lock and can fail waiting for it.
  rocksdb::Status PutUntracked(Family family, std::string_view key,
                               std::string_view value) override {
    rocksdb::ColumnFamilyHandle* handle = database_.handle(family);
    if (handle == nullptr) return NoFamily(family);
    return txn_->PutUntracked(handle, SliceOf(key), SliceOf(value));
  }

  rocksdb::Status DeleteUntracked(Family family,
                                  std::string_view key) override {
    rocksdb::ColumnFamilyHandle* handle = database_.handle(family);
    if (handle == nullptr) return NoFamily(family);
    return txn_->DeleteUntracked(handle, SliceOf(key));
  }

  // Save points stack: a rollback undoes the writes made since the newest one, while a pop drops
  // that mark and keeps the writes.
  void SetSavePoint() override { txn_->SetSavePoint(); }
  rocksdb::Status RollbackToSavePoint() override {
    return txn_->RollbackToSavePoint();
  }
  rocksdb::Status PopSavePoint() override { return txn_->PopSavePoint(); }

  // A negative wait becomes RocksDB's default, the same one OpenWriter's default
  // TransactionDBOptions give; 0 and above pass unchanged, so 250 waits up to 250 ms.
  void SetLockTimeout(int64_t lock_timeout_ms) override {
    // rocksdb::Transaction takes a negative wait as "for ever".
    txn_->SetLockTimeout(
        lock_timeout_ms < 0
            ? rocksdb::TransactionDBOptions().transaction_lock_timeout
            : lock_timeout_ms);
  }

  // Later writes go to the batch without an index, so reads through this transaction no longer
  // find them.
  void DisableIndexing() override { txn_->DisableIndexing(); }

  rocksdb::Status AddToTotal(size_t, int64_t) override {
    return rocksdb::Status::NotSupported("no shared totals on rocksdb");
  }

  rocksdb::Status Commit() override { return txn_->Commit(); }
  rocksdb::Status Rollback() override { return txn_->Rollback(); }

 private:
  const RocksDatabase& database_;
  // Destroying it without a commit discards the pending writes and releases the locks.
  const std::unique_ptr<rocksdb::Transaction> txn_;
};

}  // namespace

std::unique_ptr<Transaction> WrapTransaction(
    const RocksDatabase& database, std::unique_ptr<rocksdb::Transaction> txn) {
  return std::make_unique<RocksTransaction>(database, std::move(txn));
}

}  // namespace vantorel::internal
