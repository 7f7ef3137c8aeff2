// The snapshots held by a store's live key iterators, so that Close can
// release them before the database goes away.

#ifndef VANTOREL_SRC_CACHE_LIVE_SNAPSHOTS_H_
#define VANTOREL_SRC_CACHE_LIVE_SNAPSHOTS_H_

#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "storage/storage.h"

namespace vantorel::internal {

// Each snapshot lives in a holder's slot (a view the holder owns);
// releasing it empties the slot. Thread-safe.
class LiveSnapshots {
 public:
  using Slot = std::unique_ptr<ReadView>;

  // Registers `*slot`, which holds a snapshot of the open database.
  void Add(Slot* slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.insert(slot);
  }

  // Releases the snapshot in `*slot` unless ReleaseAll already did; may run
  // while Close releases the database.
  void Release(Slot* slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slots_.erase(slot) != 0) slot->reset();
  }

  // Releases every registered snapshot; for Close, before the database goes
  // away.
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot* slot : slots_) slot->reset();
    slots_.clear();
  }

 private:
  std::mutex mutex_;
  std::unordered_set<Slot*> slots_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CACHE_LIVE_SNAPSHOTS_H_
