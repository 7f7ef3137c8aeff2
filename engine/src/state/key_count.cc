#include "state/key_count.h"

#include <optional>

#include "state/snapshot_scan.h"
#include "state/store_state.h"
#include "util/sync_point.h"

namespace vantorel::internal {

rocksdb::Status KeyCount::Read(const StoreState& state, uint64_t* out) {
  if (state.database->SharesTotals()) return ReadShared(state, out);
  if (!established_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> counting(counting_mutex_);
    if (!established_.load(std::memory_order_acquire)) {
      std::optional<SnapshotScan> scan;
      int64_t moved_before = 0;
      {
        std::unique_lock<std::mutex> gate(gate_mutex_);
        scan_waiting_ = true;
        gate_changed_.wait(gate, [this] { return commits_inside_ == 0; });
        scan.emplace(state);
        moved_before = moved_.load(std::memory_order_acquire);
        scan_waiting_ = false;
      }
      gate_changed_.notify_all();
      ReachSyncPoint("KeyCount:AfterSnapshot");
      int64_t scanned = 0;
      rocksdb::Status s = scan->ForEach(
          Family::kUserKv,
          [&scanned](const rocksdb::Slice&, const rocksdb::Slice&) {
            ++scanned;
            return true;
          });
      if (!s.ok()) return s;
      offset_.store(scanned - moved_before, std::memory_order_relaxed);
      // Still inside the scan: a read-only store's Refresh, which waits for
      // it, forgets this count only after it is kept.
      established_.store(true, std::memory_order_release);
    }
  }
  const int64_t count = offset_.load(std::memory_order_relaxed) +
                        moved_.load(std::memory_order_acquire);
  // Below zero only while a removal's commit has moved the count before
  // the creation it removes did.
  *out = count > 0 ? static_cast<uint64_t>(count) : 0;
  return rocksdb::Status::OK();
}

rocksdb::Status KeyCount::ReadShared(const StoreState& state, uint64_t* out) {
  // Every commit since the store was made moved the shared total, in every
  // process: it needs no scan, and a scan's recount would lose the commits
  // of other processes made between its snapshot and its reset.
  int64_t count = 0;
  rocksdb::Status s = state.database->ReadTotal(kTotalKeys, &count);
  if (s.ok()) *out = count > 0 ? static_cast<uint64_t>(count) : 0;
  return s;
}

rocksdb::Status KeyCount::Commit(Transaction* txn, int64_t delta) {
  const bool gated =
      delta != 0 && !established_.load(std::memory_order_acquire);
  if (gated) EnterGate();
  rocksdb::Status s = txn->Commit();
  if (s.ok() && delta != 0) ReachSyncPoint("KeyCount:Committed");
  if (s.ok()) moved_.fetch_add(delta, std::memory_order_acq_rel);
  if (gated) LeaveGate();
  return s;
}

void KeyCount::EnterGate() {
  std::unique_lock<std::mutex> gate(gate_mutex_);
  gate_changed_.wait(gate, [this] { return !scan_waiting_; });
  ++commits_inside_;
}

void KeyCount::LeaveGate() {
  bool last = false;
  {
    std::lock_guard<std::mutex> gate(gate_mutex_);
    last = --commits_inside_ == 0;
  }
  if (last) gate_changed_.notify_all();
}

}  // namespace vantorel::internal
