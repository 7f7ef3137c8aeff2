// Transaction-scoped steps on one object's records. They only stage
// reads-for-update and writes in the caller's transaction; committing,
// abandoning and retrying are the caller's. Each step that takes a lock
// returns an AttemptOutcome: a failed locking read is a retry point named
// by its event, anything else (decoding, a staged write) is final. The
// locks are taken in the order of the table in transaction.h.

#ifndef VANTOREL_SRC_RECORDS_OBJECT_OPS_H_
#define VANTOREL_SRC_RECORDS_OBJECT_OPS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cache/tracked_bytes.h"
#include "codec/format.h"
#include "state/store_state.h"
#include "txn/transaction.h"
#include "util/telemetry.h"

namespace vantorel::internal {

constexpr std::string_view kRefcountLockEvent = "retry.refcount_lock";
constexpr std::string_view kObjectLockEvent = "retry.object_lock";

// Records staged by reclaiming one object: value, metadata, count, digest
// and LRU entries.
constexpr int32_t kReclaimWrites = 5;

// Adds `delta` (+1 or -1) to the count of `object_id` under lock and stages
// the new count, reported in `*new_count` on success. A missing count counts
// as 0 for +1. Errors: InvalidArgument "txn is null"; Corruption "refcount
// value is not uint64_le"; Corruption "refcount underflow" for -1 on a
// missing or zero count; the locking read's or the write's failure
// ("retry.refcount_lock").
AttemptOutcome AdjustRefcount(Transaction* txn,
                              Family refcount_cf,
                              std::string_view object_id, int delta,
                              uint64_t* new_count);

// Adds `delta` references to the count of `object_id` under lock and stages
// the new count, like AdjustRefcount, except that for a negative `delta` an
// object maintenance has already reclaimed (neither a count nor a value
// left) has nothing to release: `*object_gone` is set and nothing is staged.
AttemptOutcome ChangeRefcount(Transaction* txn,
                              std::string_view object_id, int64_t delta,
                              uint64_t* new_count, bool* object_gone);

// Stages the removal of every record of `object_id` and reports its size to
// `*bytes` (off the tracked total once the transaction commits). The digest
// entry is removed only while it still names this object. Without metadata
// the value and count deletes are staged anyway, `*meta_missing` (when not
// null) is set, and Corruption "object_meta missing; best-effort cleanup
// done" is returned: the caller must not commit unless it also removes the
// digest entry (DeleteDigestOfValue).
// The digest lock is tried without waiting (see the lock order); the
// transaction's own wait, begun as `lock_timeout_ms`, is restored after it.
// Failed locking reads and deletes are "retry.object_lock".
AttemptOutcome DeleteObject(Transaction* txn,
                            TrackedBytesChange* bytes,
                            std::string_view object_id,
                            int64_t lock_timeout_ms,
                            bool* meta_missing = nullptr);

// For an object whose metadata is gone, after DeleteObject: stages the
// removal of the digest entry naming `object_id` under any normalization
// mode of its committed value (none when the value is gone too), locks
// tried as DeleteObject tries them. Its LRU entry, keyed by a time only the
// metadata held, stays; eviction passes over such entries.
AttemptOutcome DeleteDigestOfValue(Transaction* txn,
                                   const StoreState& state,
                                   std::string_view object_id);

// A new object, as StageNewObject created it. Once its creation has
// committed, RememberCreated gives its access time to the access hints, so
// that a first Get need not read the metadata for it.
struct CreatedObject {
  std::string id;
  uint64_t created_at_us = 0;
  AccessHints::Lookup hint_seen;  // the hint slot before the creation
};

// Stages the five records of a new object `created->id` holding `value`
// under `digest`, created and accessed now, with `count` references, fills
// the rest of `*created`, and reports the value's size to `*bytes`. The
// digest entry names the new object, whatever it named before. The id is
// fresh, so no other transaction names its records: they are written
// untracked, though each write still takes its row lock, and a lock not had
// at once (the lock table's mutex, with no lock wait) is "retry.object_lock".
// REQUIRES: the caller holds the digest's lock. Adds 5 to `*write_count`.
AttemptOutcome StageNewObject(Transaction* txn, StoreState& state,
                              std::string_view digest, std::string_view value,
                              uint64_t count, CreatedObject* created,
                              TrackedBytesChange* bytes, int32_t* write_count);

// After the creation of `created` committed: its hint, and its LRU entry
// to the index's floor.
void RememberCreated(const StoreState& state, const CreatedObject& created);

// ChangeRefcount by `delta` and, with enable_gc, when no reference is left,
// reclaims the object in the same transaction
// ("vantorel.gc.deleted_objects_total", event "gc.delete_object"). Put and
// Delete release the reference a key held with -1. A reclaimed object's size
// goes to `*bytes`. Adds the staged writes to `*write_count`. `txn` was
// begun with the lock wait `lock_timeout_ms` (as DeleteObject's).
AttemptOutcome ApplyRefcountChange(Transaction* txn, StoreState& state,
                                   std::string_view object_id, int64_t delta,
                                   const OperationTrace& trace,
                                   TrackedBytesChange* bytes,
                                   int32_t* write_count,
                                   int64_t lock_timeout_ms);

// Locks the counts of the two objects a key moves between, lower id first
// (step 3 of Put in the lock order), so that two Puts moving keys between
// the same objects in opposite directions queue instead of deadlocking.
AttemptOutcome LockCountsInOrder(Transaction* txn,
                                 Family refcount_cf,
                                 std::string_view first_id,
                                 std::string_view second_id);

// Reads one record: at a snapshot, or locked in a transaction.
using ReadRecord =
    std::function<rocksdb::Status(Family family,
                                  std::string_view key, std::string* value)>;

// Reads the metadata of `object_id` through `read`; true when it was read
// and carries timing information.
bool ReadTimedMeta(const ReadRecord& read,
                   Family object_meta,
                   std::string_view object_id, ObjectMeta* meta);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_RECORDS_OBJECT_OPS_H_
