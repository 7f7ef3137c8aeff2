/*
 * Stages changes to an object's reference count, and the removal of its records, inside a
 * transaction that the caller owns and ends. Records are read with GetForUpdate, so a decision
 * made on them holds until the transaction ends. `failed_at_lock` tells the caller that such a
 * locking read failed, as opposed to a staging step or inconsistent records; a record that is
 * merely absent does not set it.
 */
#include "object_ops.h"

#include <optional>
#include <string>

#include "format.h"

namespace vantorel::internal {

namespace {

void SetFlag(bool* flag, bool value) {
  if (flag != nullptr) *flag = value;
}

// Reads the count of `object_id` under lock; `*count` stays empty when the
// object has none.
rocksdb::Status LockCount(rocksdb::Transaction* txn,
                          rocksdb::ColumnFamilyHandle* refcount_cf,
                          std::string_view object_id,
                          std::optional<uint64_t>* count,
                          bool* failed_at_lock) {
  std::string value;
  rocksdb::Status s =
      txn->GetForUpdate(rocksdb::ReadOptions(), refcount_cf, object_id, &value);
  // An absent count is not an error here: AdjustRefcount starts from it and ReleaseReference looks
  // further.
  if (s.IsNotFound()) return rocksdb::Status::OK();
  if (!s.ok()) {
    SetFlag(failed_at_lock, true);
    return s;
  }
  uint64_t decoded = 0;
  s = DecodeRefcount(value, &decoded);
  if (s.ok()) *count = decoded;
  return s;
}

rocksdb::Status StageCount(rocksdb::Transaction* txn,
                           rocksdb::ColumnFamilyHandle* refcount_cf,
                           std::string_view object_id, uint64_t count,
                           uint64_t* new_count) {
  rocksdb::Status s = txn->Put(refcount_cf, object_id, EncodeRefcount(count));
  // Set only once the Put is staged, so after an error the caller's value is unchanged.
  if (s.ok()) *new_count = count;
  return s;
}

rocksdb::Status Underflow() {
  return rocksdb::Status::Corruption("refcount underflow");
}

}  // namespace

rocksdb::Status AdjustRefcount(rocksdb::Transaction* txn,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               std::string_view object_id, int delta,
                               uint64_t* new_count, bool* failed_at_lock) {
  SetFlag(failed_at_lock, false);
  if (txn == nullptr) return rocksdb::Status::InvalidArgument("txn is null");
  std::optional<uint64_t> count;
  rocksdb::Status s =
      LockCount(txn, refcount_cf, object_id, &count, failed_at_lock);
  if (!s.ok()) return s;
  // `delta` gives only the direction, and the count moves by one: -1 on a stored 3 stages 2, and
  // +1 on an absent count stages 1. Lowering an absent or zero count is refused, as the unsigned
  // value would wrap.
  if (delta < 0) {
    if (count.value_or(0) == 0) return Underflow();
    return StageCount(txn, refcount_cf, object_id, *count - 1, new_count);
  }
  return StageCount(txn, refcount_cf, object_id, count.value_or(0) + 1,
                    new_count);
}

rocksdb::Status ReleaseReference(rocksdb::Transaction* txn,
                                 const ObjectFamilies& families,
                                 std::string_view object_id,
                                 uint64_t* new_count, bool* object_gone,
                                 bool* failed_at_lock) {
  SetFlag(failed_at_lock, false);
  *object_gone = false;
  if (txn == nullptr) return rocksdb::Status::InvalidArgument("txn is null");
  std::optional<uint64_t> count;
  rocksdb::Status s =
      LockCount(txn, families.refcount, object_id, &count, failed_at_lock);
  if (!s.ok()) return s;
  if (count.has_value()) {
    if (*count == 0) return Underflow();
    return StageCount(txn, families.refcount, object_id, *count - 1, new_count);
  }
  // No count: either maintenance removed the whole object, or the records
  // disagree, which stays an error.
  std::string value;
  // The value tells the two cases apart. If it is absent too, the call succeeds with
  // `*object_gone` set and `*new_count` untouched; if it is there without a count, the result is
  // Corruption.
  s = txn->GetForUpdate(rocksdb::ReadOptions(), families.object_store,
                        object_id, &value);
  if (s.IsNotFound()) {
    *object_gone = true;
    return rocksdb::Status::OK();
  }
  if (!s.ok()) {
    SetFlag(failed_at_lock, true);
    return s;
  }
  return Underflow();
}

void SubtractFloored(std::atomic<uint64_t>* total, uint64_t bytes) {
  uint64_t current = total->load(std::memory_order_acquire);
  // A plain fetch_sub could wrap below zero: taking 150 from 100 must give 0. When another thread
  // changes the total first, the failed exchange reloads `current` and the result is worked out
  // again.
  while (!total->compare_exchange_weak(
      current, current > bytes ? current - bytes : 0,
      std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

rocksdb::Status DeleteObject(rocksdb::Transaction* txn,
                             const ObjectFamilies& families,
                             std::atomic<uint64_t>* tracked_total,
                             std::string_view object_id,
                             int64_t lock_timeout_ms, bool* failed_at_lock) {
  SetFlag(failed_at_lock, false);
  if (txn == nullptr) return rocksdb::Status::InvalidArgument("txn is null");
  const rocksdb::ReadOptions read_options;
  std::string encoded_meta;
  rocksdb::Status s = txn->GetForUpdate(read_options, families.object_meta,
                                        object_id, &encoded_meta);
  // These deletes are only staged, so they take effect only if the caller commits in spite of the
  // Corruption status.
  if (s.IsNotFound()) {
    // Without the metadata the digest and LRU entries cannot be located.
    txn->Delete(families.object_store, object_id).PermitUncheckedError();
    txn->Delete(families.refcount, object_id).PermitUncheckedError();
    return rocksdb::Status::Corruption(
        "object_meta missing; best-effort cleanup done");
  }
  if (!s.ok()) {
    SetFlag(failed_at_lock, true);
    return s;
  }
  ObjectMeta meta;
  ObjectMeta::Deserialize(encoded_meta, &meta);

  std::string digest_owner;
  // The digest's lock is tried without waiting, because the metadata lock is already held and
  // waiting here could deadlock with a transaction that takes the two in the other order. A busy
  // digest fails the call at once with `failed_at_lock` set. The caller's timeout is put back
  // before the result is looked at, so no return path leaves it at 0.
  txn->SetLockTimeout(0);
  s = txn->GetForUpdate(read_options, families.dedup_index, meta.digest,
                        &digest_owner);
  txn->SetLockTimeout(lock_timeout_ms);
  if (s.ok()) {
    // The digest may already belong to another object; leave it to that one.
    if (digest_owner == object_id) {
      s = txn->Delete(families.dedup_index, meta.digest);
      if (!s.ok()) return s;
    }
  } else if (!s.IsNotFound()) {
    SetFlag(failed_at_lock, true);
    return s;
  }

  // The LRU key is rebuilt from the stored access time, which is why the metadata has to be read
  // before it is deleted. A failure here does not stop the removal.
  if (families.lru_index != nullptr && meta.CarriesTiming()) {
    txn->Delete(families.lru_index, MakeLRUKey(meta.last_access_us, object_id))
        .PermitUncheckedError();
  }
  for (rocksdb::ColumnFamilyHandle* family :
       {families.object_store, families.object_meta, families.refcount}) {
    s = txn->Delete(family, object_id);
    if (!s.ok()) return s;
  }
  // Comes last, so that none of the error returns above has lowered the total.
  if (meta.size_bytes != 0) SubtractFloored(tracked_total, meta.size_bytes);
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
