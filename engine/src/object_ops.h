// Transaction-scoped operations on one object's records. They only stage
// reads-for-update and writes in the caller's transaction; committing,
// abandoning and retrying are the caller's.
//
// `failed_at_lock`, when given, is set to whether a failure came from one of
// the operation's locking reads (a conflict the caller may retry) rather
// than from decoding or a staged write (final).

#ifndef VANTOREL_SRC_OBJECT_OPS_H_
#define VANTOREL_SRC_OBJECT_OPS_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "rocksdb/utilities/transaction.h"

namespace vantorel::internal {

// The five families that hold an object's records.
struct ObjectFamilies {
  rocksdb::ColumnFamilyHandle* object_store;
  rocksdb::ColumnFamilyHandle* dedup_index;
  rocksdb::ColumnFamilyHandle* refcount;
  rocksdb::ColumnFamilyHandle* object_meta;
  rocksdb::ColumnFamilyHandle* lru_index;  // may be null: LRU key left alone
};

// Adds `delta` (+1 or -1) to the count of `object_id` under lock and stages
// the new count, reported in `*new_count` on success. A missing count counts
// as 0 for +1. Errors: InvalidArgument "txn is null"; Corruption "refcount
// value is not uint64_le"; Corruption "refcount underflow" for -1 on a
// missing or zero count.
rocksdb::Status AdjustRefcount(rocksdb::Transaction* txn,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               std::string_view object_id, int delta,
                               uint64_t* new_count,
                               bool* failed_at_lock = nullptr);

// Removes the reference a key held on `object_id`, like AdjustRefcount with
// -1, except that an object maintenance has already removed (neither a count
// nor a value left) has nothing to release: `*object_gone` is set and
// nothing is staged.
rocksdb::Status ReleaseReference(rocksdb::Transaction* txn,
                                 const ObjectFamilies& families,
                                 std::string_view object_id,
                                 uint64_t* new_count, bool* object_gone,
                                 bool* failed_at_lock = nullptr);

// Stages the removal of every record of `object_id` and takes its size off
// `*tracked_total` at once (never below zero), not at commit. The digest
// entry is removed only while it still names this object. Without metadata
// the value and count deletes are staged anyway and Corruption "object_meta
// missing; best-effort cleanup done" is returned: the caller must not commit.
//
// Put locks a digest before the count of the object it names; reclamation
// holds the count first. So the digest lock is tried without waiting: a
// digest held by a Put fails at once with a retryable status instead of
// deadlocking until the lock timeout. `lock_timeout_ms` is the transaction's
// own lock wait, restored afterwards.
rocksdb::Status DeleteObject(rocksdb::Transaction* txn,
                             const ObjectFamilies& families,
                             std::atomic<uint64_t>* tracked_total,
                             std::string_view object_id,
                             int64_t lock_timeout_ms,
                             bool* failed_at_lock = nullptr);

// Subtracts `bytes` from `*total` in one atomic step, flooring at zero.
void SubtractFloored(std::atomic<uint64_t>* total, uint64_t bytes);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_OBJECT_OPS_H_
