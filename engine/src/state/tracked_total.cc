/*
 * Reads and resets the tracked byte total, each function first choosing between the atomic count
 * in `state` and the database's shared total. The release store pairs with the acquire load.
 */
#include "state/tracked_total.h"

#include <atomic>

namespace vantorel::internal {

uint64_t ReadTrackedBytes(const StoreState& state) {
  if (!state.is_open() || !state.database->SharesTotals()) {
    return state.tracked_bytes.load(std::memory_order_acquire);
  }
  int64_t total = 0;
  if (!state.database->ReadTotal(kTotalTrackedBytes, &total).ok()) return 0;
  // The shared total is signed: a sum of -5 reads as 0 here, where a bare cast would give 2^64 -
  // 5.
  return total > 0 ? static_cast<uint64_t>(total) : 0;
}

rocksdb::Status ResetTrackedBytes(StoreState& state, uint64_t total) {
  if (state.database->SharesTotals()) {
    // A reader cannot write the shared total; its writers keep it.
    if (state.read_only()) return rocksdb::Status::OK();
    return state.database->ResetTotal(kTotalTrackedBytes,
                                      static_cast<int64_t>(total));
  }
  state.tracked_bytes.store(total, std::memory_order_release);
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
