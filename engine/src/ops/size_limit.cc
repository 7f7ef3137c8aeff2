// RecountBytes and EnforceSizeLimit: the tracked byte total counts only the
// objects created since open, so a reopened store recounts it before a size
// limit can mean anything.

#include <cstdint>

#include "ops/size_limit.h"

#include "codec/format.h"
#include "state/snapshot_scan.h"
#include "state/store_state.h"
#include "state/tracked_total.h"
#include "util/interruption.h"
#include "util/sync_point.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

namespace internal {

rocksdb::Status CheckEvictionTargetRatio(const Options& options) {
  // Written so that NaN fails too.
  if (!(options.eviction_target_ratio > 0.0 &&
        options.eviction_target_ratio <= 1.0)) {
    return rocksdb::Status::InvalidArgument(
        "eviction_target_ratio must be in (0, 1]");
  }
  return rocksdb::Status::OK();
}

}  // namespace internal

rocksdb::Status Store::RecountBytes(uint64_t* total,
                                   OperationControl* control) {
  rocksdb::Status s = internal::CheckCall(*state_, total, "total");
  if (!s.ok()) return s;
  uint64_t sum = 0;
  bool interrupted = false;
  const internal::SnapshotScan scan(*state_);
  s = scan.ForEach(internal::Family::kObjectMeta,
                   [&](const rocksdb::Slice&, const rocksdb::Slice& value) {
                     if (!internal::NextStep(control)) {
                       interrupted = true;
                       return false;
                     }
                     internal::ObjectMeta meta;
                     internal::ObjectMeta::Deserialize(value.ToStringView(),
                                                       &meta);
                     sum += meta.size_bytes;
                     return true;
                   });
  // A part of the sum would make the total wrong: it stays as it was.
  if (interrupted) return internal::Interrupted("RecountBytes");
  if (!s.ok()) return s;
  s = internal::ResetTrackedBytes(*state_, sum);
  if (!s.ok()) return s;
  *total = sum;
  return rocksdb::Status::OK();
}

void Store::EnforceSizeLimitAfterWrite() {
  internal::StoreState& state = *state_;
  const Options& options = state.options;
  const auto over_limit = [&] {
    return GetTotalStoreBytes() > options.max_store_bytes;
  };
  if (!options.auto_evict || options.max_store_bytes == 0 || !over_limit()) {
    return;
  }
  // A write that finds an eviction running leaves the limit to it, and the
  // evicting writer runs again when a write asked after its round began:
  // that round's scan may have passed before the write committed.
  state.size_limit_requests.fetch_add(1, std::memory_order_acq_rel);
  while (!state.auto_evicting.exchange(true, std::memory_order_acq_rel)) {
    const uint64_t asked =
        state.size_limit_requests.load(std::memory_order_acquire);
    uint64_t evicted = 0;
    if (!EnforceSizeLimit(&evicted).ok()) {
      internal::Metrics(options).Count("vantorel.auto_evict.error_total");
    }
    internal::ReachSyncPoint("AutoEvict:AfterRound");
    // Read-modify-write, so that it reads the flag as set by any write that
    // found it set, and sees that write's request below.
    state.auto_evicting.exchange(false, std::memory_order_acq_rel);
    if (state.size_limit_requests.load(std::memory_order_acquire) == asked ||
        !over_limit()) {
      return;
    }
  }
}

rocksdb::Status Store::EnforceSizeLimit(uint64_t* evicted_count,
                                        OperationControl* control) {
  rocksdb::Status s =
      internal::CheckWriteCall(*state_, evicted_count, "evicted_count");
  if (!s.ok()) return s;
  const Options& options = state_->options;
  s = internal::CheckEvictionTargetRatio(options);
  if (!s.ok()) return s;
  *evicted_count = 0;
  if (options.max_store_bytes == 0 ||
      GetTotalStoreBytes() <= options.max_store_bytes) {
    return rocksdb::Status::OK();
  }
  const auto target =
      static_cast<uint64_t>(static_cast<double>(options.max_store_bytes) *
                            options.eviction_target_ratio);
  return EvictLRU(target, evicted_count, control);
}

}  // namespace vantorel
