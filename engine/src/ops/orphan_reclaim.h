// Unreferenced objects (a count of 0, left by writes without enable_gc or
// by an earlier open without it) are garbage. Eviction reclaims them before
// any referenced object, so that no live value goes to reach a target that
// garbage alone stood in the way of.

#ifndef VANTOREL_SRC_OPS_ORPHAN_RECLAIM_H_
#define VANTOREL_SRC_OPS_ORPHAN_RECLAIM_H_

#include <cstdint>

#include "state/store_state.h"
#include "vantorel/operation_control.h"

namespace vantorel::internal {

// Reclaims the objects whose count is 0 at one snapshot of `refcount`, in
// object id order, each only if its count is still 0 under its reclaiming
// transaction's lock (a Put may have given it a key again), until the
// tracked byte total is at most `target_bytes` or none is left. Returns the
// number of reclamations committed. With enable_gc no write leaves an
// orphan, so once a call has reclaimed every one it found, later calls on
// this open store skip the scan. Each reclamation is a step of `control`
// (may be null); `*interrupted` is set when the caller stopped it.
uint64_t ReclaimOrphans(StoreState& state, uint64_t target_bytes,
                        OperationControl* control, bool* interrupted);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_OPS_ORPHAN_RECLAIM_H_
