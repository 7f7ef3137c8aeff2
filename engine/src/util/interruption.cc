/*
 * Counts the steps of a long operation, lets its caller stop it between steps, and builds the
 * status that reports the stop.
 */
#include "util/interruption.h"

#include <string>

#include "util/failure_mark.h"
#include "util/sync_point.h"

namespace vantorel::internal {

bool NextStep(OperationControl* control) {
  if (control == nullptr) return true;
  control->steps_.fetch_add(1, std::memory_order_relaxed);
  // Lets a test interrupt at a chosen step.
  ReachSyncPoint("OperationControl:Step");
  // Read after the sync point, so that an interrupt raised there stops this very step.
  return !control->interrupted();
}

std::atomic<bool>* InterruptFlag(OperationControl* control) {
  return control == nullptr ? nullptr : &control->interrupted_;
}

rocksdb::Status Interrupted(const char* operation) {
  return WithKind(
      rocksdb::Status::Incomplete(std::string(operation) + " interrupted"),
      FailureKind::kInterrupted);
}

}  // namespace vantorel::internal
