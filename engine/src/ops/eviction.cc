// EvictLRU: reclaim unreferenced objects, then referenced ones least
// recently accessed first, until the tracked byte total is at or below a
// target.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "codec/format.h"
#include "ops/orphan_reclaim.h"
#include "records/removal.h"
#include "state/store_state.h"
#include "util/interruption.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

using internal::Family;

namespace {

// Whether `object_id` has a well-formed, non-zero count now. Stale LRU keys
// (no count) are passed over, and so are orphans found since the orphans'
// pass (the next call reclaims them).
bool IsReferenced(internal::ReadView& latest, std::string_view object_id) {
  std::string value;
  uint64_t count = 0;
  return latest.Get(Family::kRefcount, object_id, &value).ok() &&
         internal::DecodeRefcount(value, &count).ok() && count != 0;
}

}  // namespace

rocksdb::Status Store::EvictLRU(uint64_t target_bytes, uint64_t* evicted_count,
                                OperationControl* control) {
  rocksdb::Status s =
      internal::CheckWriteCall(*state_, evicted_count, "evicted_count");
  if (!s.ok()) return s;
  internal::StoreState& state = *state_;
  *evicted_count = 0;
  if (target_bytes >= GetTotalStoreBytes()) return rocksdb::Status::OK();
  bool interrupted = false;
  *evicted_count =
      internal::ReclaimOrphans(state, target_bytes, control, &interrupted);
  auto finish = [&] {
    internal::Metrics(state.options)
        .Count("vantorel.evict.count", static_cast<int64_t>(*evicted_count));
    return interrupted ? internal::Interrupted("EvictLRU")
                       : rocksdb::Status::OK();
  };
  if (interrupted) return finish();

  // The count is locked first, as Put and Delete lock it, and only its
  // presence is checked again: eviction evicts referenced objects by design.
  const internal::StillQualifies count_still_there =
      [](internal::Transaction* txn, std::string_view object_id) {
        std::string count;
        return txn->GetForUpdate(Family::kRefcount, object_id, &count)
            .ok();
      };
  // No snapshot: writers go on meanwhile, and the total is read afresh before
  // every entry, so their Puts and reclamations move the stopping point. The
  // scan starts at the index's floor, past the entries earlier evictions and
  // access updates removed, and raises it to the first entry it leaves.
  const internal::IndexFloor::Scan scan =
      state.lru_floor.BeginScan(state.WallClockMicros());
  uint64_t first_left_us = UINT64_MAX;
  internal::ReadView& latest = state.database->Latest();
  std::unique_ptr<internal::Cursor> it =
      latest.NewCursor(Family::kLruIndex, internal::WalkRange());
  for (it->Seek(internal::MakeLRUKey(scan.start_us, {}));
       !interrupted && it->Valid(); it->Next()) {
    uint64_t time_us = 0;
    std::string_view object_id;
    if (!internal::ParseLRUKey(it->key().ToStringView(), &time_us,
                               &object_id)) {
      continue;
    }
    const bool reached = target_bytes >= GetTotalStoreBytes();
    interrupted = !reached && !internal::NextStep(control);
    if (!reached && !interrupted &&
        IsReferenced(latest, object_id) &&
        internal::ReclaimObject(state, object_id, count_still_there)) {
      ++*evicted_count;
      continue;
    }
    first_left_us = std::min(first_left_us, time_us);
    if (reached) break;
  }
  if (it->status().ok()) state.lru_floor.EndScan(scan, first_left_us);
  return finish();
}

}  // namespace vantorel
