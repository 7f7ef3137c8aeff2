#include "cache/index_floor.h"

#include <algorithm>

namespace vantorel::internal {

IndexFloor::Scan IndexFloor::BeginScan(uint64_t now_us) {
  uint64_t latest = latest_scan_us_.load();
  while (latest < now_us &&
         !latest_scan_us_.compare_exchange_weak(latest, now_us)) {
  }
  // Orders the reading before the iterator's read of the database's state.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::lock_guard<std::mutex> lock(mutex_);
  return {floor_us_, now_us, generation_};
}

void IndexFloor::EndScan(const Scan& scan, uint64_t first_left_us) {
  const uint64_t cap = scan.now_us == UINT64_MAX ? UINT64_MAX : scan.now_us + 1;
  const uint64_t raised = std::min(first_left_us, cap);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!disabled_ && generation_ == scan.generation && raised > floor_us_) {
    floor_us_ = raised;
  }
}

void IndexFloor::Added(uint64_t time_us) {
  // Orders the commit before the read of the latest scan's reading.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (time_us > latest_scan_us_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  floor_us_ = std::min(floor_us_, time_us);
  ++generation_;
}

}  // namespace vantorel::internal
