// Steps shared by the attempt bodies of Put and Delete.

#ifndef VANTOREL_SRC_WRITE_ATTEMPT_H_
#define VANTOREL_SRC_WRITE_ATTEMPT_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "object_ops.h"
#include "telemetry.h"
#include "transaction.h"

namespace vantorel::internal {

// Drops the reference a key held on `object_id` and, when `reclaim` is set
// and no reference is left, reclaims the object in the same transaction
// ("vantorel.gc.deleted_objects_total", event "gc.delete_object"). Adds
// the staged writes to `*write_count`. Lock conflicts inside are retry
// points; failed writes are final.
AttemptOutcome ReleaseObject(rocksdb::Transaction* txn,
                             const ObjectFamilies& families,
                             std::atomic<uint64_t>* tracked_total,
                             std::string_view object_id, bool reclaim,
                             int64_t lock_timeout_ms,
                             const OperationTrace& trace,
                             int32_t* write_count);

// Locks the counts of the two objects a key moves between, lower id first.
// Every Put takes them in this one order, so two Puts moving keys between
// the same objects in opposite directions queue instead of deadlocking
// until the lock timeout.
AttemptOutcome LockCountsInOrder(rocksdb::Transaction* txn,
                                 rocksdb::ColumnFamilyHandle* refcount_cf,
                                 std::string_view first_id,
                                 std::string_view second_id);

// Commits, recording the commit's duration under `histogram`; a retryable
// failure is the "retry.commit" retry point.
AttemptOutcome CommitAttempt(rocksdb::Transaction* txn,
                             const OperationTrace& trace,
                             std::string_view histogram);

// A status from an object operation: a retry point under `event` when it
// failed at a locking read, final otherwise.
inline AttemptOutcome ObjectStepOutcome(rocksdb::Status status,
                                        bool failed_at_lock,
                                        std::string_view event) {
  if (failed_at_lock) return AtRetryPoint(std::move(status), event);
  return {std::move(status), {}};
}

constexpr std::string_view kRefcountLockEvent = "retry.refcount_lock";
constexpr std::string_view kObjectLockEvent = "retry.object_lock";

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_WRITE_ATTEMPT_H_
