// One consistent read-only view of the database for the scanning operations
// (counts, listing, health, the candidate scans of Sweep and Prune).

#ifndef VANTOREL_SRC_STATE_SNAPSHOT_SCAN_H_
#define VANTOREL_SRC_STATE_SNAPSHOT_SCAN_H_

#include <memory>
#include <string>
#include <string_view>

#include "state/refresh_guard.h"
#include "state/store_state.h"
#include "storage/storage.h"

namespace vantorel::internal {

// Takes a snapshot (Database::NewSnapshot) on construction and releases it
// on destruction; every read made through it sees that snapshot. A
// read-only RocksDB store's secondary instance cannot read at a snapshot;
// there the scan holds the store's Refresh off instead (RefreshGuard).
// REQUIRES: the store stays open for the scan. Not thread-safe; one per call.
class SnapshotScan {
 public:
  explicit SnapshotScan(const StoreState& state) : refresh_guard_(state) {
    status_ = state.database->NewSnapshot(&view_);
  }

  SnapshotScan(const SnapshotScan&) = delete;
  SnapshotScan& operator=(const SnapshotScan&) = delete;

  // The view every read made through the scan uses. REQUIRES: status() OK.
  ReadView& view() const { return *view_; }
  // Why the snapshot could not be taken; every read then answers it.
  const rocksdb::Status& status() const { return status_; }

  // Point read of `key` in `family` at the snapshot.
  rocksdb::Status Get(Family family, std::string_view key,
                      std::string* value) const {
    return status_.ok() ? view_->Get(family, key, value) : status_;
  }

  // Calls `visit(key, value)` (two rocksdb::Slice, valid for the call only)
  // for the entries of `family` in key order, starting at the first key not
  // less than `start`, until `visit` returns false. Returns the walk's
  // status; its cursor is destroyed before this returns, so before the
  // snapshot is released.
  template <typename Visit>
  rocksdb::Status ForEach(Family family, Visit&& visit,
                          std::string_view start = {}) const {
    if (!status_.ok()) return status_;
    WalkRange range;
    range.lower.assign(start);
    std::unique_ptr<Cursor> cursor = view_->NewCursor(family, range);
    for (cursor->Seek(start); cursor->Valid(); cursor->Next()) {
      if (!visit(cursor->key(), cursor->value())) break;
    }
    return cursor->status();
  }

 private:
  const RefreshGuard refresh_guard_;
  std::unique_ptr<ReadView> view_;
  rocksdb::Status status_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STATE_SNAPSHOT_SCAN_H_
