// Compact: rewrites what the database needs rewritten so that the space of
// deleted, evicted and swept records returns to the file system (on
// RocksDB every family down to its last level).

#include "state/store_state.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

rocksdb::Status Store::Compact(OperationControl* control) {
  rocksdb::Status s = state_->CheckWritable();
  if (!s.ok()) return s;
  const uint64_t start_us = internal::MonotonicMicros();
  s = state_->database->Compact(control);
  if (!s.ok()) return s;
  internal::Metrics(state_->options)
      .RecordSince("vantorel.compact.latency_us", start_us);
  return rocksdb::Status::OK();
}

}  // namespace vantorel
