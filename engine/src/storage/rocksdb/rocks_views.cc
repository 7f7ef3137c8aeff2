/*
 * Serves reads outside transactions, and the cursor that views and transactions share. A view
 * resolves the family's handle at each call and reads with its `options_`; the snapshot view
 * differs from the latest one only in setting a snapshot there. Cursors are built in two steps,
 * first the object holding the bounds, then an iterator made from its options and attached to it.
 * Views keep a reference to the database, so they must be gone before it is.
 */
#include "storage/rocksdb/rocks_views.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "rocksdb/snapshot.h"

namespace vantorel::internal {

namespace {

// Reads of the database at `options_` (a snapshot, or none: the latest).
class DatabaseView : public ReadView {
 public:
  explicit DatabaseView(const RocksDatabase& database) : database_(database) {}

  using ReadView::Get;
  rocksdb::Status Get(Family family, std::string_view key,
                      rocksdb::PinnableSlice* value) override {
    rocksdb::ColumnFamilyHandle* handle = database_.handle(family);
    if (handle == nullptr) return rocksdb::Status::NotFound();
    return database_.db()->Get(options_, handle, SliceOf(key), value);
  }

  void MultiGet(Family family, const std::vector<rocksdb::Slice>& keys,
                std::vector<rocksdb::PinnableSlice>* values,
                std::vector<rocksdb::Status>* statuses) override {
    MultiGetFamily(database_, family, keys.size(), values, statuses,
                   [&](rocksdb::ColumnFamilyHandle* handle) {
                     database_.db()->MultiGet(options_, handle, keys.size(),
                                              keys.data(), values->data(),
                                              statuses->data());
                   });
  }

  std::unique_ptr<Cursor> NewCursor(Family family,
                                    const WalkRange& range) override {
    auto cursor = std::make_unique<RocksCursor>(options_, range);
    rocksdb::ColumnFamilyHandle* handle = database_.handle(family);
    if (handle != nullptr) {
      // The view's options, snapshot included, reach the iterator through the cursor's copy of
      // them.
      cursor->Attach(database_.db()->NewIterator(cursor->options(), handle));
    }
    return cursor;
  }

 protected:
  const RocksDatabase& database_;
  rocksdb::ReadOptions options_;
};

class SnapshotView final : public DatabaseView {
 public:
  explicit SnapshotView(const RocksDatabase& database)
      : DatabaseView(database) {
    // A secondary instance cannot read at a snapshot; its state changes only
    // at Refresh, which the caller holds off.
    if (database.txn_db() != nullptr) {
      // Held for the view's lifetime and released with it, so a long-lived view keeps compaction
      // from dropping the old versions it can see.
      snapshot_.emplace(database.db());
      options_.snapshot = snapshot_->snapshot();
    }
  }

 private:
  std::optional<rocksdb::ManagedSnapshot> snapshot_;
};

}  // namespace

// The bounds are copied, so the caller's range may go away. `options_` then points at this
// object's own `upper_bound_`, which is why a cursor must stay where it was built. An empty upper
// bound means no limit.
RocksCursor::RocksCursor(const rocksdb::ReadOptions& base,
                         const WalkRange& range)
    : lower_(range.lower), upper_(range.upper), options_(base) {
  if (!upper_.empty()) {
    upper_bound_ = rocksdb::Slice(upper_);
    options_.iterate_upper_bound = &upper_bound_;
  }
}

// Clamps the target to the lower bound: with lower "b", seeking "a" lands at "b" or after, and
// seeking "c" is unchanged.
void RocksCursor::Seek(std::string_view target) {
  if (iterator_ == nullptr) return;
  iterator_->Seek(SliceOf(std::max(target, std::string_view(lower_))));
}

// An iterator that stops on an error also turns invalid, so callers need this to tell a failure
// from the end of the walk.
rocksdb::Status RocksCursor::status() const {
  return iterator_ != nullptr ? iterator_->status() : rocksdb::Status::OK();
}

std::unique_ptr<ReadView> NewLatestView(const RocksDatabase& database) {
  return std::make_unique<DatabaseView>(database);
}

std::unique_ptr<ReadView> NewSnapshotView(const RocksDatabase& database) {
  return std::make_unique<SnapshotView>(database);
}

}  // namespace vantorel::internal
