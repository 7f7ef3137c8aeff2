// The snapshots held by a store's live key iterators, so that Close can
// release them before the database goes away.

#ifndef VANTOREL_SRC_CACHE_LIVE_SNAPSHOTS_H_
#define VANTOREL_SRC_CACHE_LIVE_SNAPSHOTS_H_

#include <mutex>
#include <unordered_set>

#include "rocksdb/db.h"

namespace vantorel::internal {

// Each snapshot lives in a holder's slot (a `const rocksdb::Snapshot*` the
// holder owns); releasing it sets the slot to null. Thread-safe.
class LiveSnapshots {
 public:
  // Takes a snapshot of `db` into `*slot` and registers the slot.
  void Take(rocksdb::DB* db, const rocksdb::Snapshot** slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    *slot = db->GetSnapshot();
    slots_.insert(slot);
  }

  // Releases the snapshot in `*slot` unless ReleaseAll already did; `db` is
  // only read then, so this may run while Close releases the database.
  template <typename DbPointer>
  void Release(const DbPointer& db, const rocksdb::Snapshot** slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slots_.erase(slot) != 0) {
      db->ReleaseSnapshot(*slot);
      *slot = nullptr;
    }
  }

  // Releases every registered snapshot; for Close, before `db` goes away.
  void ReleaseAll(rocksdb::DB* db) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const rocksdb::Snapshot** slot : slots_) {
      db->ReleaseSnapshot(*slot);
      *slot = nullptr;
    }
    slots_.clear();
  }

 private:
  std::mutex mutex_;
  std::unordered_set<const rocksdb::Snapshot**> slots_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CACHE_LIVE_SNAPSHOTS_H_
