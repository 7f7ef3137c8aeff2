// Compact: rewrites every family down to its last level so that the space
// of deleted, evicted and swept records returns to the file system.

#include "rocksdb/db.h"
#include "state/store_state.h"
#include "util/interruption.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

rocksdb::Status Store::Compact(OperationControl* control) {
  rocksdb::Status s = state_->CheckWritable();
  if (!s.ok()) return s;
  const uint64_t start_us = internal::MonotonicMicros();
  rocksdb::CompactRangeOptions options;
  // Tombstones are dropped only where they reach the last level; the files
  // a compaction has just written there are not rewritten again.
  options.bottommost_level_compaction =
      rocksdb::BottommostLevelCompaction::kForceOptimized;
  // The database stops a compaction under way once the flag is set.
  options.canceled = internal::InterruptFlag(control);
  for (rocksdb::ColumnFamilyHandle* family : state_->OpenFamilies()) {
    if (!internal::NextStep(control)) return internal::Interrupted("Compact");
    s = state_->db->CompactRange(options, family, nullptr, nullptr);
    if (s.IsManualCompactionPaused()) return internal::Interrupted("Compact");
    if (!s.ok()) return s;
  }
  internal::Metrics(state_->options)
      .RecordSince("vantorel.compact.latency_us", start_us);
  return rocksdb::Status::OK();
}

}  // namespace vantorel
