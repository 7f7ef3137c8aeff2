// How the long operations check their OperationControl
// (vantorel/operation_control.h).

#ifndef VANTOREL_SRC_UTIL_INTERRUPTION_H_
#define VANTOREL_SRC_UTIL_INTERRUPTION_H_

#include <atomic>

#include "rocksdb/status.h"
#include "vantorel/operation_control.h"

namespace vantorel::internal {

// Counts one step of `control` and answers whether the operation goes on:
// false once the caller has interrupted it. A null control never stops.
bool NextStep(OperationControl* control);

// The flag Interrupt sets, for RocksDB's own cancellation
// (CompactRangeOptions::canceled); null for a null control.
std::atomic<bool>* InterruptFlag(OperationControl* control);

// Incomplete "<operation> interrupted", marked FailureKind::kInterrupted.
rocksdb::Status Interrupted(const char* operation);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_UTIL_INTERRUPTION_H_
