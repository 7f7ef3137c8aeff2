/*
 * Adds created bytes to a shared total at once and holds reclaimed bytes back until Commit: from
 * 100, Created(30) gives 130, then Reclaimed(50) and Commit leave 80, while destruction without
 * Commit returns to 100.
 */
#include "cache/tracked_bytes.h"

namespace vantorel::internal {

namespace {
thread_local uint64_t objects_reclaimed_here = 0;
}  // namespace

uint64_t ObjectsReclaimedOnThisThread() { return objects_reclaimed_here; }

void SubtractFloored(std::atomic<uint64_t>* total, uint64_t bytes) {
  uint64_t current = total->load(std::memory_order_acquire);
  // A failed exchange reloads current, so the floor is recomputed from the latest total; 5 less 8
  // gives 0 instead of wrapping.
  while (!total->compare_exchange_weak(
      current, current > bytes ? current - bytes : 0, std::memory_order_acq_rel,
      std::memory_order_acquire)) {
  }
}

TrackedBytesChange::~TrackedBytesChange() {
  if (!committed_ && created_ != 0) SubtractFloored(total_, created_);
}

void TrackedBytesChange::Created(uint64_t bytes) {
  created_ += bytes;
  total_->fetch_add(bytes, std::memory_order_acq_rel);
}

void TrackedBytesChange::Reclaimed(uint64_t bytes) {
  reclaimed_ += bytes;
  ++reclaimed_objects_;
}

void TrackedBytesChange::Commit() {
  if (committed_) return;
  committed_ = true;
  if (reclaimed_ != 0) SubtractFloored(total_, reclaimed_);
  objects_reclaimed_here += reclaimed_objects_;
}

}  // namespace vantorel::internal
