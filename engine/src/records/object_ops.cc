/*
 * Stages the creation, reference counting and removal of an object's records. A count change locks
 * and reads the count in LockCount, then writes it through StageChangedCount, which refuses to go
 * below zero. ApplyRefcountChange joins counting to removal: a count that reaches zero with
 * enable_gc set leads to DeleteObject in the same transaction. Size changes go to a
 * TrackedBytesChange along the way, while RememberCreated belongs after the commit, since it
 * updates shared in-memory state.
 */
#include "records/object_ops.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "codec/content_digest.h"

namespace vantorel::internal {

namespace {

AttemptOutcome NullTransaction() {
  return Final(rocksdb::Status::InvalidArgument("txn is null"));
}

// Shared by the two ways a release finds no reference: a count smaller than the amount released,
// and an object whose value exists without a count.
AttemptOutcome Underflow() {
  return Final(rocksdb::Status::Corruption("refcount underflow"));
}

// Reads the count of `object_id` under lock; `*count` stays empty when the
// object has none.
AttemptOutcome LockCount(Transaction* txn,
                         Family refcount_cf,
                         std::string_view object_id,
                         std::optional<uint64_t>* count) {
  std::string value;
  rocksdb::Status s =
      txn->GetForUpdate(refcount_cf, object_id, &value);
  // Success with `*count` empty, not 0: ChangeRefcount must tell a missing count from a stored
  // zero to recognize a reclaimed object.
  if (s.IsNotFound()) return {};
  if (!s.ok()) return AtRetryPoint(std::move(s), kRefcountLockEvent);
  uint64_t decoded = 0;
  s = DecodeRefcount(value, &decoded);
  if (s.ok()) *count = decoded;
  // Also the successful exit: after a good decode `s` is OK. A value that does not decode would
  // fail again on a retry, so it is final.
  return Final(std::move(s));
}

AttemptOutcome StageCount(Transaction* txn,
                          Family refcount_cf,
                          std::string_view object_id, uint64_t count,
                          uint64_t* new_count) {
  rocksdb::Status s = txn->Put(refcount_cf, object_id, EncodeRefcount(count));
  // Set only once the put is staged, so after a failure the caller's value is unchanged.
  if (s.ok()) *new_count = count;
  return AtRetryPoint(std::move(s), kRefcountLockEvent);
}

// Stages `count` (a missing one taken as 0) moved by `delta`; Corruption
// "refcount underflow" below zero.
AttemptOutcome StageChangedCount(Transaction* txn,
                                 Family refcount_cf,
                                 std::string_view object_id,
                                 std::optional<uint64_t> count, int64_t delta,
                                 uint64_t* new_count) {
  const uint64_t current = count.value_or(0);
  if (delta >= 0) {
    return StageCount(txn, refcount_cf, object_id,
                      current + static_cast<uint64_t>(delta), new_count);
  }
  // Negates in unsigned arithmetic: a delta of -3 becomes 2^64 - 3, and 0 minus that wraps to 3.
  // This also holds for the smallest int64_t, whose signed negation would overflow. A count of 5
  // then becomes 2, while a count of 2 is an underflow.
  const uint64_t released = uint64_t{0} - static_cast<uint64_t>(delta);
  if (current < released) return Underflow();
  return StageCount(txn, refcount_cf, object_id, current - released, new_count);
}

// Stages the removal of the digest entry `digest` if it still names
// `object_id`: it may already belong to another object, which keeps it. The
// lock is tried without waiting (see the lock order); the transaction's own
// wait, begun as `lock_timeout_ms`, is restored after it.
AttemptOutcome DeleteDigestEntry(Transaction* txn,
                                 Family dedup_index,
                                 std::string_view digest,
                                 std::string_view object_id,
                                 int64_t lock_timeout_ms) {
  std::string digest_owner;
  txn->SetLockTimeout(0);
  rocksdb::Status s =
      txn->GetForUpdate(dedup_index, digest,
                        &digest_owner);
  // Restored before the status is looked at, so each way out leaves the transaction with its usual
  // wait.
  txn->SetLockTimeout(lock_timeout_ms);
  // An absent entry and one that names another object both count as done. A lock not had is
  // neither: it skips the delete and reaches the retry point below.
  if (s.IsNotFound() || (s.ok() && digest_owner != object_id)) return {};
  if (s.ok()) s = txn->Delete(dedup_index, digest);
  if (!s.ok()) return AtRetryPoint(std::move(s), kObjectLockEvent);
  return {};
}

}  // namespace

AttemptOutcome AdjustRefcount(Transaction* txn,
                              Family refcount_cf,
                              std::string_view object_id, int delta,
                              uint64_t* new_count) {
  if (txn == nullptr) return NullTransaction();
  std::optional<uint64_t> count;
  AttemptOutcome locked = LockCount(txn, refcount_cf, object_id, &count);
  if (!locked.ok()) return locked;
  // Only the sign of `delta` is used: a negative one moves the count by -1, anything else by +1.
  return StageChangedCount(txn, refcount_cf, object_id, count,
                           delta < 0 ? -1 : +1, new_count);
}

void RememberCreated(const StoreState& state, const CreatedObject& created) {
  // Recorded only if no access update touched the slot since the creation
  // was staged: a hint must equal the committed metadata.
  state.access_hints.RecordRead(created.id, created.created_at_us,
                                created.hint_seen);
  // Done whether or not the hint was taken: the LRU entry is in the index either way.
  state.lru_floor.Added(created.created_at_us);
}

AttemptOutcome ChangeRefcount(Transaction* txn,
                              std::string_view object_id, int64_t delta,
                              uint64_t* new_count, bool* object_gone) {
  *object_gone = false;
  if (txn == nullptr) return NullTransaction();
  std::optional<uint64_t> count;
  AttemptOutcome locked =
      LockCount(txn, Family::kRefcount, object_id, &count);
  if (!locked.ok()) return locked;
  // An increment may start from a missing count, and a stored count can be moved either way. Only
  // a release without a count goes on to look at the value.
  if (delta >= 0 || count.has_value()) {
    return StageChangedCount(txn, Family::kRefcount, object_id, count, delta,
                             new_count);
  }
  // No count to release from: either maintenance reclaimed the whole object, or
  // the records disagree, which stays an error.
  std::string value;
  // Read under lock, so that the answer stays true until the transaction ends.
  rocksdb::Status s =
      txn->GetForUpdate(Family::kObjectStore, object_id, &value);
  if (s.IsNotFound()) {
    *object_gone = true;
    // `*new_count` is not set on this path although the outcome is a success, so callers must test
    // `*object_gone` before they use it.
    return {};
  }
  if (!s.ok()) return AtRetryPoint(std::move(s), kRefcountLockEvent);
  return Underflow();
}

AttemptOutcome DeleteObject(Transaction* txn,
                            TrackedBytesChange* bytes,
                            std::string_view object_id,
                            int64_t lock_timeout_ms, bool* meta_missing) {
  if (txn == nullptr) return NullTransaction();
  std::string encoded_meta;
  // The metadata comes first because it holds the digest and the last access time, from which the
  // keys of two other records are built.
  rocksdb::Status s = txn->GetForUpdate(Family::kObjectMeta,
                                        object_id, &encoded_meta);
  if (s.IsNotFound()) {
    // Without the metadata the digest and LRU entries cannot be located.
    for (Family family :
         {Family::kObjectStore, Family::kRefcount}) {
      s = txn->Delete(family, object_id);
      if (!s.ok()) return AtRetryPoint(std::move(s), kObjectLockEvent);
    }
    // Set only after both deletes are staged. ReclaimObject relies on this: when it is true, it
    // replaces the Corruption outcome with that of DeleteDigestOfValue and may commit.
    if (meta_missing != nullptr) *meta_missing = true;
    return Final(rocksdb::Status::Corruption(
        "object_meta missing; best-effort cleanup done"));
  }
  if (!s.ok()) return AtRetryPoint(std::move(s), kObjectLockEvent);
  ObjectMeta meta;
  ObjectMeta::Deserialize(encoded_meta, &meta);

  // Comes before the other deletes, so a busy digest lock ends the attempt before any of them is
  // staged.
  AttemptOutcome digest_removed = DeleteDigestEntry(
      txn, Family::kDedupIndex, meta.digest, object_id, lock_timeout_ms);
  if (!digest_removed.ok()) return digest_removed;

  // A delete locks a record the attempt has not locked yet (the value, the
  // LRU entry); a lock not had in time is a conflict like a locking read's,
  // and a delete left unstaged would leave a record of a reclaimed object.
  if (meta.CarriesTiming()) {
    // The entry's key contains the last access time, so it can be rebuilt only from metadata that
    // carries timing.
    s = txn->Delete(Family::kLruIndex,
                    MakeLRUKey(meta.last_access_us, object_id));
    if (!s.ok()) return AtRetryPoint(std::move(s), kObjectLockEvent);
  }
  for (Family family :
       {Family::kObjectStore, Family::kObjectMeta, Family::kRefcount}) {
    s = txn->Delete(family, object_id);
    if (!s.ok()) return AtRetryPoint(std::move(s), kObjectLockEvent);
  }
  bytes->Reclaimed(meta.size_bytes);
  return {};
}

AttemptOutcome DeleteDigestOfValue(Transaction* txn,
                                   const StoreState& state,
                                   std::string_view object_id) {
  // Read as committed: the transaction's own staged delete hides it.
  std::string value;
  rocksdb::Status s = state.database->Latest().Get(
                                    Family::kObjectStore, object_id,
                                    &value);
  // Without a value there is nothing to compute a digest from.
  if (s.IsNotFound()) return {};
  std::vector<std::string> digests;
  if (s.ok()) s = DigestsUnderEveryMode(value, &digests);
  if (!s.ok()) return Final(std::move(s));
  // The digest the object was stored under went with its metadata, so each possible one is tried.
  // DeleteDigestEntry passes over those that are absent or name another object.
  for (const std::string& digest : digests) {
    AttemptOutcome removed =
        DeleteDigestEntry(txn, Family::kDedupIndex, digest, object_id,
                          state.options.lock_timeout_ms);
    if (!removed.ok()) return removed;
  }
  return {};
}

AttemptOutcome StageNewObject(Transaction* txn, StoreState& state,
                              std::string_view digest, std::string_view value,
                              uint64_t count, CreatedObject* created,
                              TrackedBytesChange* bytes,
                              int32_t* write_count) {
  const std::string_view object_id = created->id;
  // One clock reading serves the metadata and the LRU key. DeleteObject rebuilds that key from
  // last_access_us, so two different readings would leave an entry it could not find.
  const uint64_t now = state.WallClockMicros();
  created->created_at_us = now;
  created->hint_seen = state.access_hints.Find(object_id);
  ObjectMeta meta;
  meta.digest.assign(digest);
  meta.created_at_us = now;
  meta.last_access_us = now;
  meta.size_bytes = value.size();

  // Kept in named strings because the slices in `records` only point at their bytes; temporaries
  // would be gone before the loop reads them.
  const std::string meta_bytes = meta.Serialize();
  const std::string lru_key = MakeLRUKey(now, object_id);
  const std::string count_bytes = EncodeRefcount(count);
  const struct {
    Family family;
    rocksdb::Slice key;
    rocksdb::Slice value;
  } records[] = {
      {Family::kObjectStore, object_id, value},
      {Family::kObjectMeta, object_id, meta_bytes},
      {Family::kLruIndex, lru_key, rocksdb::Slice()},
      {Family::kDedupIndex, digest, object_id},
      {Family::kRefcount, object_id, count_bytes},
  };
  for (const auto& record : records) {
    rocksdb::Status s = txn->PutUntracked(
        record.family, record.key.ToStringView(), record.value.ToStringView());
    if (!s.ok()) return AtRetryPoint(std::move(s), kObjectLockEvent);
    // Counted one at a time, so after a failed put the total covers just the writes staged before
    // it.
    ++*write_count;
  }
  bytes->Created(value.size());
  return {};
}

AttemptOutcome ApplyRefcountChange(Transaction* txn, StoreState& state,
                                   std::string_view object_id, int64_t delta,
                                   const OperationTrace& trace,
                                   TrackedBytesChange* bytes,
                                   int32_t* write_count,
                                   int64_t lock_timeout_ms) {
  uint64_t count = 0;
  bool gone = false;
  AttemptOutcome changed =
      ChangeRefcount(txn, object_id, delta, &count, &gone);
  // A reclaimed object ends here as a success, with no write counted.
  if (!changed.ok() || gone) return changed;
  ++*write_count;
  // With enable_gc off, an object without references keeps its records and a stored count of 0.
  if (!state.options.enable_gc || count != 0) return {};

  // Releasing the last reference counts 6 writes: the new count of 0, then kReclaimWrites for the
  // removal, which deletes that count again.
  AttemptOutcome reclaimed =
      DeleteObject(txn, bytes, object_id, lock_timeout_ms);
  *write_count += kReclaimWrites;
  if (!reclaimed.ok()) return reclaimed;
  trace.metrics().Count("vantorel.gc.deleted_objects_total");
  trace.AddEvent("gc.delete_object");
  return {};
}

AttemptOutcome LockCountsInOrder(Transaction* txn,
                                 Family refcount_cf,
                                 std::string_view first_id,
                                 std::string_view second_id) {
  // std::minmax returns references to the two parameters, which live until the function returns.
  // For the ids "b7" and "a2", `low` is "a2" whichever came first.
  const auto [low, high] = std::minmax(first_id, second_id);
  // Read only to take the locks, in one batch; the count is read again when
  // it changes.
  std::string counts[2];
  std::vector<LockedRead> reads = {{refcount_cf, low, &counts[0], {}},
                                   {refcount_cf, high, &counts[1], {}}};
  // The result is the index of the read that failed; one equal to reads.size() means that none
  // did.
  const size_t failed = txn->GetForUpdateBatch(&reads);
  if (failed < reads.size()) {
    return AtRetryPoint(std::move(reads[failed].status), kRefcountLockEvent);
  }
  return {};
}

// False does not say why: the record may be absent, the read may have failed, or the metadata may
// lack timing. `*meta` is untouched in the first two cases but already overwritten in the last.
bool ReadTimedMeta(const ReadRecord& read,
                   Family object_meta,
                   std::string_view object_id, ObjectMeta* meta) {
  std::string encoded;
  if (!read(object_meta, object_id, &encoded).ok()) return false;
  ObjectMeta::Deserialize(encoded, meta);
  return meta->CarriesTiming();
}

}  // namespace vantorel::internal
