// Put: store a value under a key, sharing the object of equal content.

#include <string>

#include "format.h"
#include "normalize.h"
#include "object_id.h"
#include "sha256.h"
#include "store_internal.h"
#include "telemetry.h"
#include "transaction.h"
#include "vantorel/store.h"
#include "write_attempt.h"

namespace vantorel {

namespace {

using internal::AttemptOutcome;

// SHA-256 of the value, or of its normalized text when a mode applies and
// the value is within the normalization limit.
rocksdb::Status ContentDigest(const Options& options, std::string_view value,
                              const internal::OperationTrace& trace,
                              std::string* digest) {
  const uint64_t start_us = internal::MonotonicMicros();
  // A normalization_max_bytes of 0 means no limit. Example: with a limit of 1000, a value of 1000
  // bytes is normalized and one of 1001 is hashed as it stands.
  const bool normalize =
      options.normalization_mode != NormalizationMode::NONE &&
      (options.normalization_max_bytes == 0 ||
       value.size() <= options.normalization_max_bytes);
  std::string normalized;
  if (normalize) {
    const uint64_t normalize_start_us = internal::MonotonicMicros();
    normalized = internal::Normalize(value, options.normalization_mode);
    trace.metrics().RecordSince("vantorel.put.normalize_us", normalize_start_us);
    trace.SetAttribute("normalized_bytes",
                       static_cast<int64_t>(normalized.size()));
  }
  rocksdb::Status s = internal::Sha256(normalize ? normalized : value, digest);
  trace.metrics().RecordSince("vantorel.put.sha256_us", start_us);
  return s;
}

// One transaction attempt of a Put.
class PutAttempt {
 public:
  PutAttempt(Store* store, std::string_view key, std::string_view value,
             std::string_view digest, const Options& options,
             const internal::OperationTrace& trace, internal::PutFlags* flags)
      : store_(store),
        families_(StoreInternal::object_families(*store)),
        user_kv_(StoreInternal::family(*store, internal::kUserKv)),
        key_(key),
        value_(value),
        digest_(digest),
        options_(options),
        trace_(trace),
        metrics_(trace.metrics()),
        flags_(flags) {}

  // Locks the user key, then the digest, then the object counts, and holds them until the
  // transaction ends, so the ids read here are still right when the writes commit. Changes stay
  // staged until CommitAttempt.
  AttemptOutcome Run(rocksdb::Transaction* txn, int32_t* write_count) {
    const rocksdb::ReadOptions read_options;
    std::string old_id;
    rocksdb::Status s = txn->GetForUpdate(read_options, user_kv_, key_, &old_id);
    if (!s.ok() && !s.IsNotFound()) {
      return internal::AtRetryPoint(s, "retry.user_key_lock");
    }
    const bool key_existed = s.ok();

    std::string object_id;
    // Locking the digest, present or not, makes Puts of equal content take turns, so two of them
    // cannot both miss and create an object each.
    s = txn->GetForUpdate(read_options, families_.dedup_index, digest_,
                          &object_id);
    if (s.ok()) {
      metrics_.Count("vantorel.put.dedup_hit_total");
      flags_->dedup_hit = true;
    } else if (s.IsNotFound()) {
      // Set on a miss too, since flags_ is shared by all attempts and an earlier one may have set
      // it to true.
      flags_->dedup_hit = false;
      s = CreateObject(txn, &object_id, write_count);
      if (!s.ok()) return {s, {}};
    } else {
      return internal::AtRetryPoint(s, "retry.dedup_lock");
    }

    flags_->had_old = key_existed;
    // A match implies a dedup hit, as a created object gets a new random id; so nothing was
    // staged, and Rollback just gives up the locks.
    if (key_existed && old_id == object_id) {
      // The key already names this content: nothing to write.
      flags_->noop_overwrite = true;
      metrics_.Count("vantorel.put.noop_overwrite_total");
      txn->Rollback().PermitUncheckedError();
      return {};
    }

    s = txn->Put(user_kv_, key_, object_id);
    if (!s.ok()) return {s, {}};
    ++*write_count;
    if (key_existed) {
      // Replacing a value changes two counts. Locking both in one order up front keeps two Puts
      // from each holding the count the other needs, as when one moves a key from A to B and
      // another from B to A.
      AttemptOutcome locked =
          internal::LockCountsInOrder(txn, families_.refcount, object_id, old_id);
      if (!locked.status.ok()) return locked;
    }
    uint64_t count = 0;
    bool at_lock = false;
    // Adds this key's reference: a new object goes from 0 to 1, one shared by 4 keys to 5.
    // ObjectStepOutcome uses at_lock to tell a lock failure from others.
    s = internal::AdjustRefcount(txn, families_.refcount, object_id, +1, &count,
                                 &at_lock);
    if (!s.ok()) {
      return internal::ObjectStepOutcome(s, at_lock,
                                         internal::kRefcountLockEvent);
    }
    ++*write_count;

    if (key_existed) {
      // The old object loses this key's reference only after the new one has gained it. The equal
      // case returned above, so old_id differs from object_id and the two steps never act on the
      // same count.
      AttemptOutcome released = internal::ReleaseObject(
          txn, families_, StoreInternal::tracked_bytes(*store_), old_id,
          options_.enable_gc, options_.lock_timeout_ms, trace_, write_count);
      if (!released.status.ok()) return released;
    }
    return internal::CommitAttempt(txn, trace_, "vantorel.put.commit_us");
  }

 private:
  // Stages the five records of a new object holding the value, with a count
  // of 0 that the caller then raises.
  rocksdb::Status CreateObject(rocksdb::Transaction* txn, std::string* id,
                               int32_t* write_count) {
    metrics_.Count("vantorel.put.dedup_miss_total");
    metrics_.Count("vantorel.put.object_created_total");
    *id = internal::RandomObjectId128();
    // One clock reading serves the metadata and the LRU key. They must agree, since the key is
    // found again by rebuilding it from last_access_us.
    const uint64_t now = store_->GetWallClockMicros();
    internal::ObjectMeta meta;
    meta.digest.assign(digest_);
    meta.created_at_us = now;
    meta.last_access_us = now;
    meta.size_bytes = value_.size();

    // Named locals, because the Slices in records only point at these bytes, which must stay valid
    // through the loop.
    const std::string meta_bytes = meta.Serialize();
    const std::string lru_key = internal::MakeLRUKey(now, *id);
    const std::string zero_count = internal::EncodeRefcount(0);
    const struct {
      rocksdb::ColumnFamilyHandle* family;
      rocksdb::Slice key;
      rocksdb::Slice value;
    } records[] = {
        {families_.object_store, *id, value_},
        {families_.object_meta, *id, meta_bytes},
        {families_.lru_index, lru_key, rocksdb::Slice()},
        {families_.dedup_index, digest_, *id},
        {families_.refcount, *id, zero_count},
    };
    for (const auto& record : records) {
      rocksdb::Status s = txn->Put(record.family, record.key, record.value);
      if (!s.ok()) return s;
      ++*write_count;
    }
    // Counted at once, not at commit: a failed attempt does not undo it.
    StoreInternal::tracked_bytes(*store_)->fetch_add(value_.size(),
                                                     std::memory_order_acq_rel);
    return rocksdb::Status::OK();
  }

  Store* store_;
  const internal::ObjectFamilies families_;
  rocksdb::ColumnFamilyHandle* user_kv_;
  // The key, value and digest views do not own their bytes; PutImpl keeps the sources alive across
  // all attempts.
  std::string_view key_;
  std::string_view value_;
  std::string_view digest_;
  const Options& options_;
  const internal::OperationTrace& trace_;
  const internal::Metrics& metrics_;
  internal::PutFlags* flags_;
};

}  // namespace

rocksdb::Status Store::Put(std::string_view key, std::string_view value) {
  if (db_ == nullptr) return rocksdb::Status::InvalidArgument("db is closed");
  return PutImpl(key, value);
}

rocksdb::Status Store::PutImpl(std::string_view key, std::string_view value) {
  const internal::Metrics metrics(options_);
  metrics.Count("vantorel.put.calls");
  metrics.Record("vantorel.put.value_bytes", static_cast<int64_t>(value.size()));
  internal::OperationTrace trace(options_, internal::kPutNames, key);
  trace.SetAttribute("value_bytes", static_cast<int64_t>(value.size()));

  internal::TxnStats stats;
  internal::PutFlags flags;
  std::string digest;
  // Hashed once, before any transaction starts, so no lock is held meanwhile and each attempt
  // reuses the same digest.
  rocksdb::Status s = ContentDigest(options_, value, trace, &digest);
  if (!s.ok()) return trace.Finish(s, &stats, &flags);

  // One instance serves all attempts; what an attempt reads lives in Run's locals, so each one
  // starts afresh and only the flags carry over.
  PutAttempt attempt(this, key, value, digest, options_, trace,
                     &flags);
  s = internal::RunWithRetries(
      db_.get(), options_, {"vantorel.put.retry_total", "Put exceeded max_retries"},
      trace,
      [&](rocksdb::Transaction* txn, int32_t* write_count) {
        return attempt.Run(txn, write_count);
      },
      &stats);
  return trace.Finish(s, &stats, &flags);
}

}  // namespace vantorel
