#include "records/removal.h"

#include <memory>

#include "records/object_ops.h"
#include "txn/transaction.h"
#include "util/interruption.h"

namespace vantorel::internal {

bool ReclaimObject(StoreState& state, std::string_view object_id,
                   const StillQualifies& still_qualifies) {
  const int64_t lock_timeout_ms = state.options.lock_timeout_ms;
  std::unique_ptr<Transaction> txn =
      state.database->BeginTransaction(lock_timeout_ms);
  if (txn == nullptr) return false;
  // Between the caller's scan and now a writer may have changed the object.
  if (!still_qualifies(txn.get(), object_id)) return false;
  TrackedBytesChange bytes(&state.tracked_bytes);
  bool meta_missing = false;
  AttemptOutcome removed = DeleteObject(txn.get(), &bytes, object_id,
                                        lock_timeout_ms, &meta_missing);
  // Without its metadata an object can go no other way: what is found of it
  // goes, or it stays garbage for good.
  if (meta_missing) removed = DeleteDigestOfValue(txn.get(), state, object_id);
  return removed.ok() &&
         CommitChanges(state, txn.get(), &bytes, nullptr).ok();
}

bool ReclaimCandidates(StoreState& state,
                       const std::vector<std::string>& candidates,
                       const StillQualifies& still_qualifies,
                       OperationControl* control, uint64_t* reclaimed) {
  for (const std::string& object_id : candidates) {
    if (!NextStep(control)) return false;
    if (ReclaimObject(state, object_id, still_qualifies)) ++*reclaimed;
  }
  return true;
}

}  // namespace vantorel::internal
