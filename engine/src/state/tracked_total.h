// The store's tracked byte total as the operations read and recount it:
// this process's count (StoreState::tracked_bytes), or on a database whose
// SharesTotals() is true the shared total that every process's commits move
// (CommitChanges in txn/transaction.h stages their changes).

#ifndef VANTOREL_SRC_STATE_TRACKED_TOTAL_H_
#define VANTOREL_SRC_STATE_TRACKED_TOTAL_H_

#include <cstdint>

#include "rocksdb/status.h"
#include "state/store_state.h"

namespace vantorel::internal {

// The total now (this process's count on a closed store); 0 when a shared
// total cannot be read (the size limit then sees nothing to evict).
// Thread-safe.
uint64_t ReadTrackedBytes(const StoreState& state);

// Sets the total to a recount `total`: the shared total's ResetTotal (left
// alone by a read-only store, which cannot write it), or this process's
// count. REQUIRES: open. Thread-safe.
rocksdb::Status ResetTrackedBytes(StoreState& state, uint64_t total);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STATE_TRACKED_TOTAL_H_
