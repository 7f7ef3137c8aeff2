/*
 * Steps that run on the caller's open transaction and report through an AttemptOutcome, where an
 * empty one means carry on. Count locks and released references are only staged or held until
 * CommitAttempt ends the attempt.
 */
#include "write_attempt.h"

#include <algorithm>
#include <string>

namespace vantorel::internal {

// Records staged by reclaiming one object: value, metadata, count, digest
// and LRU entries.
constexpr int32_t kReclaimWrites = 5;

// The amount added to the write count depends on the path: 0 if the reference was gone, 1 if it
// was dropped, 1 + 5 = 6 once a reclaim was tried.
AttemptOutcome ReleaseObject(rocksdb::Transaction* txn,
                             const ObjectFamilies& families,
                             std::atomic<uint64_t>* tracked_total,
                             std::string_view object_id, bool reclaim,
                             int64_t lock_timeout_ms,
                             const OperationTrace& trace,
                             int32_t* write_count) {
  uint64_t count = 0;
  bool gone = false;
  bool at_lock = false;
  rocksdb::Status s =
      ReleaseReference(txn, families, object_id, &count, &gone, &at_lock);
  if (!s.ok()) return ObjectStepOutcome(s, at_lock, kRefcountLockEvent);
  if (gone) return {};
  ++*write_count;
  // With reclaim unset, an object whose count reaches zero stays stored as an orphan.
  if (!reclaim || count != 0) return {};

  s = DeleteObject(txn, families, tracked_total, object_id, lock_timeout_ms,
                   &at_lock);
  *write_count += kReclaimWrites;
  if (!s.ok()) return ObjectStepOutcome(s, at_lock, kObjectLockEvent);
  trace.metrics().Count("vantorel.gc.deleted_objects_total");
  trace.AddEvent("gc.delete_object");
  return {};
}

AttemptOutcome LockCountsInOrder(rocksdb::Transaction* txn,
                                 rocksdb::ColumnFamilyHandle* refcount_cf,
                                 std::string_view first_id,
                                 std::string_view second_id) {
  // For "b" and "a" this gives low "a" and high "b"; equal ids just lock the same record twice.
  const auto [low, high] = std::minmax(first_id, second_id);
  for (std::string_view id : {low, high}) {
    // A null value only takes the lock; the count is read when it changes.
    rocksdb::Status s = txn->GetForUpdate(rocksdb::ReadOptions(), refcount_cf,
                                          id, static_cast<std::string*>(nullptr));
    // A missing count record is fine, because the lock is taken on the key whether or not it
    // exists.
    if (!s.ok() && !s.IsNotFound()) return AtRetryPoint(s, kRefcountLockEvent);
  }
  return {};
}

AttemptOutcome CommitAttempt(rocksdb::Transaction* txn,
                             const OperationTrace& trace,
                             std::string_view histogram) {
  const uint64_t start_us = MonotonicMicros();
  rocksdb::Status s = txn->Commit();
  // Recorded before the status is examined, so failed commits are timed too.
  trace.metrics().RecordSince(histogram, start_us);
  return AtRetryPoint(std::move(s), "retry.commit");
}

}  // namespace vantorel::internal
