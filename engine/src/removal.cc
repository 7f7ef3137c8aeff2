/*
 * Deletes candidate objects one at a time, each in its own transaction, so a failure on one
 * neither undoes earlier deletions nor stops later ones.
 */
#include "removal.h"

#include <memory>

#include "object_ops.h"
#include "transaction.h"

namespace vantorel::internal {

bool ReclaimObject(StoreState& state, std::string_view object_id,
                   const StillQualifies& still_qualifies) {
  const int64_t lock_timeout_ms = state.options.lock_timeout_ms;
  std::unique_ptr<rocksdb::Transaction> txn =
      BeginStoreTransaction(state.txn_db, lock_timeout_ms);
  if (txn == nullptr) return false;
  // Between the caller's scan and now a writer may have changed the object.
  if (!still_qualifies(txn.get(), object_id)) return false;
  if (!DeleteObject(txn.get(), state.families, &state.tracked_bytes, object_id,
                    lock_timeout_ms)
           .ok()) {
    // Leaving without a commit destroys the transaction, which drops its pending writes and
    // releases its row locks.
    return false;
  }
  return txn->Commit().ok();
}

// Skipped and failed candidates are not told apart: if the second of three no longer qualifies,
// the result is 2.
uint64_t ReclaimCandidates(StoreState& state,
                           const std::vector<std::string>& candidates,
                           const StillQualifies& still_qualifies) {
  uint64_t reclaimed = 0;
  for (const std::string& object_id : candidates) {
    if (ReclaimObject(state, object_id, still_qualifies)) ++reclaimed;
  }
  return reclaimed;
}

}  // namespace vantorel::internal
