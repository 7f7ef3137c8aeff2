// One consistent read-only view of the database for the scanning operations
// (counts, listing, health, the candidate scans of Sweep and Prune).

#ifndef VANTOREL_SRC_STATE_SNAPSHOT_SCAN_H_
#define VANTOREL_SRC_STATE_SNAPSHOT_SCAN_H_

#include <memory>
#include <string>
#include <string_view>

#include "rocksdb/db.h"
#include "state/refresh_guard.h"
#include "state/store_state.h"

namespace vantorel::internal {

// Takes a snapshot on construction and releases it on destruction; every
// read made through it sees that snapshot. A read-only store's secondary
// instance cannot iterate at a snapshot; there the scan holds the store's
// Refresh off instead (RefreshGuard). Otherwise default read options
// (checksums verified, blocks cached).
// REQUIRES: the store stays open for the scan. Not thread-safe; one per call.
class SnapshotScan {
 public:
  explicit SnapshotScan(const StoreState& state)
      : db_(state.db.get()),
        refresh_guard_(state),
        snapshot_(state.txn_db != nullptr ? db_->GetSnapshot() : nullptr) {
    read_options_.snapshot = snapshot_;
  }
  ~SnapshotScan() {
    if (snapshot_ != nullptr) db_->ReleaseSnapshot(snapshot_);
  }

  SnapshotScan(const SnapshotScan&) = delete;
  SnapshotScan& operator=(const SnapshotScan&) = delete;

  // The options every read made through the scan uses.
  const rocksdb::ReadOptions& read_options() const { return read_options_; }

  // Point read of `key` in `family` at the snapshot.
  rocksdb::Status Get(rocksdb::ColumnFamilyHandle* family, std::string_view key,
                      std::string* value) const {
    return db_->Get(read_options_, family, key, value);
  }

  // Calls `visit(key, value)` (two rocksdb::Slice, valid for the call only)
  // for the entries of `family` in key order, starting at the first key not
  // less than `start` (the first key when `start` is empty), until `visit`
  // returns false. Returns the iterator's status; the iterator is destroyed
  // before this returns, so before the snapshot is released.
  template <typename Visit>
  rocksdb::Status ForEach(rocksdb::ColumnFamilyHandle* family, Visit&& visit,
                          std::string_view start = {}) const {
    std::unique_ptr<rocksdb::Iterator> it(
        db_->NewIterator(read_options_, family));
    if (start.empty()) {
      it->SeekToFirst();
    } else {
      it->Seek(start);
    }
    for (; it->Valid(); it->Next()) {
      if (!visit(it->key(), it->value())) break;
    }
    return it->status();
  }

 private:
  rocksdb::DB* const db_;
  const RefreshGuard refresh_guard_;
  const rocksdb::Snapshot* const snapshot_;
  rocksdb::ReadOptions read_options_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STATE_SNAPSHOT_SCAN_H_
