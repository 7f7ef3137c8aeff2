// Reclamation of whole objects by maintenance (Sweep, Prune, EvictLRU): one
// short transaction per object through DeleteObject, with no retry.

#ifndef VANTOREL_SRC_RECORDS_REMOVAL_H_
#define VANTOREL_SRC_RECORDS_REMOVAL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"
#include "state/store_state.h"
#include "vantorel/operation_control.h"

namespace vantorel::internal {

// Tests a candidate again inside its reclaiming transaction, reading what it
// needs with GetForUpdate so that the records stay locked until the
// reclamation commits; it must lock the count first (the lock order in
// transaction.h). False skips the candidate (also when a locking read
// fails).
using StillQualifies =
    std::function<bool(Transaction* txn, std::string_view object_id)>;

// Reclaims `object_id` in one transaction with the store's row-lock wait,
// once `still_qualifies` has accepted it under that transaction's locks.
// True only when the reclamation committed; any failure (no transaction, a
// lock wait run out, a failed commit) leaves the object for a later run. An
// object whose metadata is gone loses what can be found of it
// (DeleteDigestOfValue). The object's size comes off the tracked byte total
// once the reclamation committed.
bool ReclaimObject(StoreState& state, std::string_view object_id,
                   const StillQualifies& still_qualifies);

// ReclaimObject for each candidate in order, adding the committed ones to
// `*reclaimed`. False when `control` (may be null) was interrupted before
// the last candidate; the ones before it stay reclaimed.
bool ReclaimCandidates(StoreState& state,
                       const std::vector<std::string>& candidates,
                       const StillQualifies& still_qualifies,
                       OperationControl* control, uint64_t* reclaimed);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_RECORDS_REMOVAL_H_
