// Sweep and Prune: a read-only scan of `refcount` at one snapshot lists the
// candidates; each is then reclaimed in its own short transaction, and only if
// the same rule still accepts it on records read under that transaction's
// locks (a Put may have given an orphan a key again, a Get may have touched
// an idle object since the scan).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/tracked_bytes.h"
#include "codec/format.h"
#include "records/object_ops.h"
#include "records/removal.h"
#include "state/snapshot_scan.h"
#include "state/store_state.h"
#include "util/age.h"
#include "util/interruption.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

using internal::Family;

namespace {

using internal::AgeMicros;
using internal::ObjectMeta;
using internal::ReadRecord;
using internal::ReadTimedMeta;
using internal::SecondsToMicros;

// Sweep: orphans (count 0), and with a TTL objects created more than the TTL
// ago, whatever their count. A malformed count disqualifies the object.
struct SweepRule {
  Family object_meta;
  uint64_t now_us;
  uint64_t ttl_seconds;

  bool Qualifies(std::string_view object_id, std::string_view count_value,
                 const ReadRecord& read) const {
    uint64_t count = 0;
    if (!internal::DecodeRefcount(count_value, &count).ok()) return false;
    if (count == 0) return true;
    if (ttl_seconds == 0) return false;
    ObjectMeta meta;
    return ReadTimedMeta(read, object_meta, object_id, &meta) &&
           AgeMicros(now_us, meta.created_at_us) > SecondsToMicros(ttl_seconds);
  }
};

// Prune: created more than the age limit ago, or last accessed more than the
// idle limit ago; a limit of 0 is ignored. The count is not looked at.
struct PruneRule {
  Family object_meta;
  uint64_t now_us;
  uint64_t max_age_seconds;
  uint64_t max_idle_seconds;

  bool Qualifies(std::string_view object_id, std::string_view /*count*/,
                 const ReadRecord& read) const {
    ObjectMeta meta;
    if (!ReadTimedMeta(read, object_meta, object_id, &meta)) return false;
    return (max_age_seconds != 0 && AgeMicros(now_us, meta.created_at_us) >
                                        SecondsToMicros(max_age_seconds)) ||
           (max_idle_seconds != 0 && AgeMicros(now_us, meta.last_access_us) >
                                         SecondsToMicros(max_idle_seconds));
  }
};

// The objects `rule` accepts at one snapshot of `refcount`, in key order;
// `*interrupted` says whether `control` cut the scan short.
template <typename Rule>
std::vector<std::string> ScanCandidates(const internal::StoreState& state,
                                        Family refcount,
                                        const Rule& rule,
                                        OperationControl* control,
                                        bool* interrupted) {
  const internal::SnapshotScan scan(state);
  const ReadRecord at_snapshot =
      [&scan](Family family, std::string_view key,
              std::string* value) { return scan.Get(family, key, value); };
  std::vector<std::string> candidates;
  auto visit = [&](const rocksdb::Slice& id, const rocksdb::Slice& count) {
    if (!internal::NextStep(control)) {
      *interrupted = true;
      return false;
    }
    if (rule.Qualifies(id.ToStringView(), count.ToStringView(), at_snapshot)) {
      candidates.push_back(id.ToString());
    }
    return true;
  };
  // The iterator's status is not consulted: an early end ends the scan.
  scan.ForEach(refcount, visit).PermitUncheckedError();
  return candidates;
}

// Scans for candidates, then reclaims each one that `rule` still accepts on
// its count and metadata read under the reclaiming transaction's locks (the
// count first, as the lock order has it). Adds the committed reclamations to
// `*reclaimed`; false when `control` interrupted it.
template <typename Rule>
bool CollectAndReclaim(internal::StoreState& state, const Rule& rule,
                       OperationControl* control, uint64_t* reclaimed) {
  Family refcount = Family::kRefcount;
  auto still_qualifies = [&](internal::Transaction* txn,
                             std::string_view object_id) {
    const ReadRecord locked = [txn](Family family,
                                    std::string_view key, std::string* value) {
      return txn->GetForUpdate(family, key, value);
    };
    std::string count;
    return locked(refcount, object_id, &count).ok() &&
           rule.Qualifies(object_id, count, locked);
  };
  bool interrupted = false;
  const std::vector<std::string> candidates =
      ScanCandidates(state, refcount, rule, control, &interrupted);
  return !interrupted &&
         internal::ReclaimCandidates(state, candidates, still_qualifies,
                                     control, reclaimed);
}

}  // namespace

rocksdb::Status Store::Sweep(uint64_t* deleted_count) {
  uint64_t expired_keys = 0;
  return Sweep(deleted_count, &expired_keys);
}

rocksdb::Status Store::Sweep(uint64_t* deleted_count, uint64_t* expired_keys,
                             OperationControl* control) {
  rocksdb::Status s =
      internal::CheckWriteCall(*state_, deleted_count, "deleted_count");
  if (s.ok()) s = internal::CheckCall(*state_, expired_keys, "expired_keys");
  if (!s.ok()) return s;
  // Expired keys first: the objects only they named are then orphans, or
  // with enable_gc reclaimed by the keys' removal, which counts them too.
  const uint64_t reclaimed_before = internal::ObjectsReclaimedOnThisThread();
  s = ExpireKeys(expired_keys, control);
  *deleted_count =
      internal::ObjectsReclaimedOnThisThread() - reclaimed_before;
  if (!s.ok()) return s;
  const SweepRule rule{Family::kObjectMeta,
                       state_->WallClockMicros(),
                       state_->options.default_ttl_seconds};
  const bool finished =
      CollectAndReclaim(*state_, rule, control, deleted_count);
  internal::Metrics(state_->options)
      .Count("vantorel.sweep.deleted_total",
             static_cast<int64_t>(*deleted_count));
  return finished ? rocksdb::Status::OK() : internal::Interrupted("Sweep");
}

rocksdb::Status Store::Prune(uint64_t max_age_seconds,
                             uint64_t max_idle_seconds, uint64_t* deleted_count,
                             OperationControl* control) {
  rocksdb::Status s =
      internal::CheckWriteCall(*state_, deleted_count, "deleted_count");
  if (!s.ok()) return s;
  *deleted_count = 0;
  if (max_age_seconds == 0 && max_idle_seconds == 0) {
    return rocksdb::Status::OK();
  }
  const PruneRule rule{Family::kObjectMeta,
                       state_->WallClockMicros(), max_age_seconds,
                       max_idle_seconds};
  const bool finished =
      CollectAndReclaim(*state_, rule, control, deleted_count);
  internal::Metrics(state_->options)
      .Count("vantorel.prune.deleted_total",
             static_cast<int64_t>(*deleted_count));
  return finished ? rocksdb::Status::OK() : internal::Interrupted("Prune");
}

}  // namespace vantorel
