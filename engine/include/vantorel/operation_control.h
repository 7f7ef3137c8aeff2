// OperationControl: lets a caller stop a long operation early, from another
// thread, and watch how far it has got.
//
// The long operations (Verify, Sweep, ExpireKeys, SweepKeys, Prune,
// EvictLRU, EnforceSizeLimit, RecountBytes, Compact) take an optional
// control. They check it between steps (a record scanned, an object or key
// removed, a family compacted; a compaction also inside its work): once it
// is interrupted, the operation stops at its next check and returns
// Incomplete "<operation> interrupted", which KindOf reports as
// FailureKind::kInterrupted (vantorel/failure.h). What it committed before
// stays committed: every removal is its own transaction, so the store is
// sound, only less cleaned. Its out-parameters then hold what it did.

#ifndef VANTOREL_OPERATION_CONTROL_H_
#define VANTOREL_OPERATION_CONTROL_H_

#include <atomic>
#include <cstdint>

namespace vantorel {

class OperationControl;

namespace internal {
std::atomic<bool>* InterruptFlag(OperationControl* control);
bool NextStep(OperationControl* control);
}  // namespace internal

// One control per call. Thread-safe: Interrupt and steps may be called from
// any thread while the operation runs, and Interrupt also before it starts.
class OperationControl {
 public:
  // Asks the operation to stop at its next check. Stays set.
  void Interrupt() { interrupted_.store(true, std::memory_order_relaxed); }

  bool interrupted() const {
    return interrupted_.load(std::memory_order_relaxed);
  }

  // Steps the operation has taken so far (records scanned, objects or keys
  // handled, families compacted), for a progress display. It only grows.
  uint64_t steps() const { return steps_.load(std::memory_order_relaxed); }

 private:
  friend std::atomic<bool>* internal::InterruptFlag(OperationControl* control);
  friend bool internal::NextStep(OperationControl* control);

  std::atomic<bool> interrupted_{false};
  std::atomic<uint64_t> steps_{0};
};

}  // namespace vantorel

#endif  // VANTOREL_OPERATION_CONTROL_H_
