// Put: store a value under a key, sharing the object of equal content.
//
// The value is hashed before the transaction begins, outside every lock.
// Each attempt then locks, in the order of the table in transaction.h:
//   1. the key                     (retry point "retry.user_key_lock"),
//                                  with which its expiry records change
//   2. the content's digest        ("retry.dedup_lock"); a miss, or an
//                                  object the TTL has expired, creates the
//                                  content's five records under a fresh id,
//                                  its count already the key's one reference
//   3. the shared object's count (with the old object's, lower id first,
//                                  when the key named another object)
//                                  ("retry.refcount_lock")
//   4. the old object's release and, with enable_gc, its reclamation
//                                  ("retry.refcount_lock", "retry.object_lock")
// and commits ("retry.commit"). RunWithRetries runs the attempts. Add runs
// the same attempts with a guard between steps 1 and 2 (keyed_write.h).

#include <optional>
#include <string>
#include <vector>

#include "codec/content_digest.h"
#include "codec/format.h"
#include "codec/object_id.h"
#include "records/access_time.h"
#include "records/key_expiry.h"
#include "records/object_ops.h"
#include "state/store_state.h"
#include "txn/keyed_write.h"
#include "txn/transaction.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

using internal::Family;

namespace {

using internal::AttemptOutcome;

// Put's flags, as last set by its attempts.
struct PutFlags {
  bool dedup_hit = false;
  bool had_old = false;
  bool noop_overwrite = false;
  bool guard_stopped = false;
};

// One transaction attempt of a Put.
class PutAttempt {
 public:
  PutAttempt(internal::StoreState* state, std::string_view key,
             std::string_view value, std::string_view digest,
             uint64_t expire_at_us, const internal::PutNames& names,
             const internal::KeyGuard& guard, bool wants_named_value,
             const internal::OperationTrace& trace, PutFlags* flags)
      : state_(state),
        key_(key),
        value_(value),
        digest_(digest),
        expire_at_us_(expire_at_us),
        names_(names),
        guard_(guard),
        wants_named_value_(wants_named_value),
        trace_(trace),
        metrics_(trace.metrics()),
        flags_(flags) {}

  // The object the last attempt created, if it created one.
  const std::optional<internal::CreatedObject>& created() const {
    return created_;
  }
  // When asked for, the bytes of a stored object the last attempt named
  // whose value may differ from the one put.
  const std::optional<std::string>& shared_value() const {
    return shared_value_;
  }

  AttemptOutcome Run(internal::Transaction* txn, int32_t* write_count) {
    created_.reset();
    shared_value_.reset();
    std::string old_id;
    std::string object_id;
    std::string expiry;
    std::vector<internal::LockedRead> reads = {
        {Family::kUserKv, key_, &old_id, {}}};
    // The key's expiry, when it may have one, is read under the key's lock
    // in the same batch (on a backend of round trips, in the same one).
    const bool reads_expiry = internal::MayHaveExpiry(*state_, key_);
    if (reads_expiry) {
      reads.push_back({Family::kKeyExpiry, key_, &expiry, {}, /*lock=*/false});
    }
    // Add's guard decides under the key's lock alone whether the digest is
    // locked at all.
    if (!guard_) {
      reads.push_back({Family::kDedupIndex, digest_, &object_id, {}});
    }
    const size_t failed = txn->GetForUpdateBatch(&reads);
    if (failed < reads.size()) return BatchFailure(reads, failed);
    const bool key_existed = reads[0].status.ok();
    flags_->guard_stopped = false;
    if (key_existed && guard_) {
      bool proceed = false;
      AttemptOutcome guarded = guard_(txn, old_id, &proceed);
      if (!guarded.ok()) return guarded;
      if (!proceed) {
        flags_->guard_stopped = true;
        txn->Rollback().PermitUncheckedError();
        return {};
      }
    }

    rocksdb::Status s =
        guard_ ? txn->GetForUpdate(Family::kDedupIndex, digest_, &object_id)
               : reads.back().status;
    if (!s.ok() && !s.IsNotFound()) {
      return internal::AtRetryPoint(s, "retry.dedup_lock");
    }
    internal::TrackedBytesChange bytes(&state_->tracked_bytes);
    internal::StagedExpiries expiries;
    if (s.ok() && !internal::HasExpired(*state_, internal::UnlockedReader(txn),
                                          object_id)) {
      metrics_.Count(names_.dedup_hit);
      flags_->dedup_hit = true;
      s = ReadSharedValue(txn, object_id);
      if (!s.ok()) return internal::Final(s);
    } else {
      flags_->dedup_hit = false;
      AttemptOutcome created =
          CreateObject(txn, &object_id, &bytes, write_count);
      if (!created.ok()) return created;
    }

    flags_->had_old = key_existed;
    bool expiry_changed = false;
    AttemptOutcome expiry_set =
        reads_expiry
            ? internal::SetReadKeyExpiry(txn, *state_, key_, reads[1].status,
                                         expiry, expire_at_us_, &expiries,
                                         write_count, &expiry_changed)
            : internal::SetKeyExpiry(txn, *state_, key_, expire_at_us_,
                                     &expiries, write_count, &expiry_changed);
    if (!expiry_set.ok()) return expiry_set;
    if (key_existed && old_id == object_id) {
      // The key already names this content: at most its expiry to write.
      flags_->noop_overwrite = true;
      metrics_.Count(names_.noop_overwrite);
      if (expiry_changed) {
        return internal::CommitAttempt(*state_, txn, trace_, names_.commit_us,
                                       &bytes, &expiries);
      }
      txn->Rollback().PermitUncheckedError();
      return {};
    }

    s = txn->Put(Family::kUserKv, key_, object_id);
    if (!s.ok()) return internal::AtRetryPoint(s, internal::kUserKeyLockEvent);
    ++*write_count;
    if (flags_->dedup_hit) {
      AttemptOutcome counted =
          CountSharedReference(txn, object_id, key_existed, old_id);
      if (!counted.ok()) return counted;
    }
    // A created object's count was staged holding this reference; the
    // write count still reports the reference as a write of its own.
    ++*write_count;

    if (key_existed) {
      AttemptOutcome released = internal::ApplyRefcountChange(
          txn, *state_, old_id, -1, trace_, &bytes, write_count,
          state_->options.lock_timeout_ms);
      if (!released.ok()) return released;
    }
    internal::KeyCountChange keys(&state_->key_count);
    if (!key_existed) keys.Created();
    return internal::CommitAttempt(*state_, txn, trace_, names_.commit_us,
                                   &bytes, &expiries, &keys);
  }

 private:
  // Only normalization gives unequal bytes one digest: under a mode, the
  // object shared may hold another spelling of the value. An object's
  // value never changes, so it is read without a lock.
  rocksdb::Status ReadSharedValue(internal::Transaction* txn,
                                  std::string_view object_id) {
    if (!wants_named_value_ ||
        state_->options.normalization_mode == NormalizationMode::NONE) {
      return rocksdb::Status::OK();
    }
    std::string value;
    rocksdb::Status s =
        txn->Get(Family::kObjectStore, object_id, &value);
    if (s.ok()) shared_value_ = std::move(value);
    return s;
  }

  // The outcome of a batch of locked reads that stopped at `failed`: the
  // key's lock or the digest's is a retry point, the expiry's read final.
  static AttemptOutcome BatchFailure(
      const std::vector<internal::LockedRead>& reads, size_t failed) {
    const internal::LockedRead& read = reads[failed];
    if (failed == 0) {
      return internal::AtRetryPoint(read.status, internal::kUserKeyLockEvent);
    }
    if (!read.lock) return internal::Final(read.status);
    return internal::AtRetryPoint(read.status, "retry.dedup_lock");
  }

  // Raises the shared object's count under its lock; when the key named
  // another object, the two counts are locked in order first.
  static AttemptOutcome CountSharedReference(internal::Transaction* txn,
                                             std::string_view object_id,
                                             bool key_existed,
                                             std::string_view old_id) {
    if (key_existed) {
      AttemptOutcome locked = internal::LockCountsInOrder(
          txn, Family::kRefcount, object_id, old_id);
      if (!locked.ok()) return locked;
    }
    uint64_t count = 0;
    return internal::AdjustRefcount(txn, Family::kRefcount, object_id, +1,
                                    &count);
  }

  // Creates the object holding the key's one reference: its id is fresh,
  // so no other transaction can count it meanwhile.
  AttemptOutcome CreateObject(internal::Transaction* txn, std::string* id,
                              internal::TrackedBytesChange* bytes,
                              int32_t* write_count) {
    metrics_.Count(names_.dedup_miss);
    metrics_.Count(names_.object_created);
    created_.emplace();
    created_->id = *id = internal::RandomObjectId128();
    return internal::StageNewObject(txn, *state_, digest_, value_, 1,
                                    &*created_, bytes, write_count);
  }

  internal::StoreState* const state_;
  std::optional<internal::CreatedObject> created_;
  std::optional<std::string> shared_value_;
  std::string_view key_;
  std::string_view value_;
  std::string_view digest_;
  const uint64_t expire_at_us_;  // 0: the key does not expire
  const internal::PutNames& names_;
  const internal::KeyGuard& guard_;
  const bool wants_named_value_;
  const internal::OperationTrace& trace_;
  const internal::Metrics& metrics_;
  PutFlags* flags_;
};

}  // namespace

namespace internal {

const PutNames kPutSteps = {
    kPutNames,
    "vantorel.put.calls",
    "vantorel.put.value_bytes",
    "vantorel.put.dedup_hit_total",
    "vantorel.put.dedup_miss_total",
    "vantorel.put.object_created_total",
    "vantorel.put.noop_overwrite_total",
    "vantorel.put.commit_us",
    {"vantorel.put.retry_total", "Put exceeded max_retries"},
};

rocksdb::Status RunPut(StoreState& state, std::string_view key,
                       std::string_view value, const PutOptions& put_options,
                       const PutNames& names, const KeyGuard& guard,
                       bool* written, std::string* named_value) {
  const Options& options = state.options;
  const Metrics metrics(options);
  metrics.Count(names.calls);
  metrics.Record(names.value_bytes, static_cast<int64_t>(value.size()));
  OperationTrace trace(options, names.trace, key);
  trace.SetAttribute("value_bytes", static_cast<int64_t>(value.size()));

  TxnStats stats;
  PutFlags flags;
  auto finish = [&](const rocksdb::Status& status) {
    return trace.Finish(status, &stats,
                        {{"dedup_hit", flags.dedup_hit},
                         {"had_old", flags.had_old},
                         {"noop_overwrite", flags.noop_overwrite}});
  };
  uint64_t expire_at_us = 0;
  rocksdb::Status s =
      ResolveExpiry(put_options, state.WallClockMicros(), &expire_at_us);
  std::string digest;
  if (s.ok()) s = ContentDigest(options, value, &digest, &trace);
  if (!s.ok()) return finish(s);

  PutAttempt attempt(&state, key, value, digest, expire_at_us, names, guard,
                     named_value != nullptr, trace, &flags);
  s = RunWithRetries(*state.database, options, names.retry, trace,
      [&](internal::Transaction* txn, int32_t* write_count) {
        return attempt.Run(txn, write_count);
      },
      &stats);
  if (s.ok() && attempt.created()) RememberCreated(state, *attempt.created());
  if (s.ok() && written != nullptr) *written = !flags.guard_stopped;
  if (s.ok() && named_value != nullptr && !flags.guard_stopped) {
    if (attempt.shared_value()) {
      *named_value = *attempt.shared_value();
    } else {
      named_value->assign(value);
    }
  }
  return finish(s);
}

}  // namespace internal

rocksdb::Status Store::Put(std::string_view key, std::string_view value) {
  return Put(key, value, PutOptions());
}

rocksdb::Status Store::Put(std::string_view key, std::string_view value,
                           const PutOptions& put_options) {
  rocksdb::Status s = state_->CheckWritable();
  if (!s.ok()) return s;
  s = internal::RunPut(*state_, key, value, put_options, internal::kPutSteps,
                       {}, nullptr, nullptr);
  if (s.ok()) EnforceSizeLimitAfterWrite();
  return s;
}

}  // namespace vantorel
