// The store's live key count: the number of user_kv records, kept true
// through every commit that creates or removes one, so that it is read in
// constant time. It is established once by a scan, at its first read after
// open (and again after a read-only store's Refresh), and from then on moves
// only with commits.

#ifndef VANTOREL_SRC_STATE_KEY_COUNT_H_
#define VANTOREL_SRC_STATE_KEY_COUNT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "rocksdb/status.h"
#include "storage/storage.h"

namespace vantorel::internal {

struct StoreState;

// Thread-safe. Before the count is established, a commit that changes it
// and the scan's snapshot exclude each other through a gate, so that each
// commit is counted exactly once: either in the scan or in the moves after
// it. Lock order: the counting mutex, then the gate; a commit holds only the
// gate, and the scan holds neither.
class KeyCount {
 public:
  // The count into `*out`: the first call scans user_kv as CountKeys does
  // (the scan's error is returned, nothing kept); later calls load it. On
  // a database whose SharesTotals() is true, its shared key total. A
  // count read while writers commit may lack the commits still in flight.
  rocksdb::Status Read(const StoreState& state, uint64_t* out);

  // A read-only store's Refresh: the next Read counts again.
  // REQUIRES: StoreState::refresh_mutex held exclusively.
  void Forget() { established_.store(false, std::memory_order_release); }

 private:
  friend class KeyCountChange;

  // The shared total of a database whose SharesTotals() is true: every
  // commit of every process moves it (CommitChanges), so it needs no scan.
  // A scan and a reset would lose the commits of other processes that
  // land between the scan's snapshot and the reset.
  static rocksdb::Status ReadShared(const StoreState& state, uint64_t* out);

  // Commits `txn` and, when it commits, moves the count by `delta`.
  rocksdb::Status Commit(Transaction* txn, int64_t delta);
  void EnterGate();
  void LeaveGate();

  // Sum of the deltas of every commit since open.
  std::atomic<int64_t> moved_{0};
  // The count is offset_ + moved_ once established_.
  std::atomic<int64_t> offset_{0};
  std::atomic<bool> established_{false};

  std::mutex counting_mutex_;  // one scan at a time
  // The gate: commits inside it, and whether a scan waits to take its
  // snapshot (commits then wait, so a stream of them cannot hold it off).
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  int commits_inside_ = 0;
  bool scan_waiting_ = false;
};

// One transaction attempt's change to the key count: the user_kv records it
// creates and removes. Not thread-safe: one per attempt.
class KeyCountChange {
 public:
  explicit KeyCountChange(KeyCount* count) : count_(count) {}

  void Created() { ++delta_; }
  void Removed() { --delta_; }
  void Add(int64_t delta) { delta_ += delta; }
  int64_t delta() const { return delta_; }

  // Commits `txn`; on success the count moves by the change.
  rocksdb::Status Commit(Transaction* txn) {
    return count_->Commit(txn, delta_);
  }

 private:
  KeyCount* const count_;
  int64_t delta_ = 0;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STATE_KEY_COUNT_H_
