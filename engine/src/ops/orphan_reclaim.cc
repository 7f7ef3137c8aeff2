/*
 * Frees objects that no key references, in two phases: a snapshot scan collects the ids whose
 * count is zero, then each id is reclaimed in its own step. The scan's answer can be stale by
 * then, so the same zero test runs again inside the reclaiming transaction. A flag in the shared
 * store state lets later calls return before scanning.
 */
#include "ops/orphan_reclaim.h"

#include <string>
#include <string_view>
#include <vector>

#include "codec/format.h"
#include "records/removal.h"
#include "state/snapshot_scan.h"
#include "state/tracked_total.h"
#include "util/interruption.h"

namespace vantorel::internal {

namespace {

// A count that cannot be decoded is not zero, so a damaged record never marks its object as
// garbage.
bool IsZeroCount(std::string_view value) {
  uint64_t count = 0;
  return DecodeRefcount(value, &count).ok() && count == 0;
}

std::vector<std::string> ScanOrphans(const StoreState& state) {
  std::vector<std::string> orphans;
  const SnapshotScan scan(state);
  // An early end of the scan leaves the rest for a later call.
  auto visit = [&orphans](const rocksdb::Slice& id,
                          const rocksdb::Slice& count) {
    if (IsZeroCount(count.ToStringView())) orphans.push_back(id.ToString());
    return true;
  };
  scan.ForEach(Family::kRefcount, visit).PermitUncheckedError();
  return orphans;
}

}  // namespace

uint64_t ReclaimOrphans(StoreState& state, uint64_t target_bytes,
                        OperationControl* control, bool* interrupted) {
  *interrupted = false;
  const bool gc = state.options.enable_gc;
  if (gc && state.orphans_reclaimed.load(std::memory_order_acquire)) return 0;
  const StillQualifies still_orphaned = [](Transaction* txn,
                                           std::string_view id) {
    std::string count;
    return txn->GetForUpdate(Family::kRefcount, id, &count).ok() &&
           IsZeroCount(count);
  };
  const std::vector<std::string> orphans = ScanOrphans(state);
  uint64_t reclaimed = 0;
  // Cleared by an early stop or a reclamation that did not happen; either way the next call scans
  // again.
  bool all_gone = true;
  for (const std::string& id : orphans) {
    // Read afresh for each id, as reclamations and concurrent writes move the total.
    if (target_bytes >= ReadTrackedBytes(state)) {
      all_gone = false;
      break;
    }
    if (!NextStep(control)) {
      *interrupted = true;
      all_gone = false;
      break;
    }
    if (ReclaimObject(state, id, still_orphaned)) {
      ++reclaimed;
    } else {
      all_gone = false;
    }
  }
  // Other processes' writes may leave orphans this one never hears of.
  if (gc && all_gone && !state.database->SharesWriters()) {
    state.orphans_reclaimed.store(true, std::memory_order_release);
  }
  return reclaimed;
}

}  // namespace vantorel::internal
