// Holding a read-only store's Refresh off for the length of one read.

#ifndef VANTOREL_SRC_STATE_REFRESH_GUARD_H_
#define VANTOREL_SRC_STATE_REFRESH_GUARD_H_

#include <mutex>
#include <shared_mutex>

#include "state/store_state.h"

namespace vantorel::internal {

// On a read-only store, holds its refresh_mutex shared from construction to
// destruction: the secondary instance changes only under Refresh, so every
// read made meanwhile sees one state of it (a secondary cannot read at a
// snapshot). On a store open for writing it holds nothing. Locks nothing
// else (the lock order in transaction.h). Not thread-safe; one per call.
class RefreshGuard {
 public:
  explicit RefreshGuard(const StoreState& state)
      : lock_(state.refresh_mutex, std::defer_lock) {
    if (state.read_only()) lock_.lock();
  }

  RefreshGuard(const RefreshGuard&) = delete;
  RefreshGuard& operator=(const RefreshGuard&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STATE_REFRESH_GUARD_H_
