// Delete: remove a key and release its object.
//
// Each attempt locks, in the order of the table in transaction.h, the key
// (retry point "retry.user_key_lock"), then releases its object and, with
// enable_gc, reclaims it when that was the last reference
// ("retry.refcount_lock", "retry.object_lock"), and commits
// ("retry.commit"). RunWithRetries runs the attempts. Take runs the same
// attempts with a guard that reads the value once the key is locked.

#include <string>

#include "records/key_expiry.h"
#include "records/object_ops.h"
#include "state/store_state.h"
#include "txn/keyed_write.h"
#include "txn/transaction.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

namespace internal {

const DeleteNames kDeleteSteps = {
    kDeleteNames,
    "vantorel.delete.calls",
    "vantorel.delete.commit_us",
    {"vantorel.delete.retry_total", "Delete exceeded max_retries"},
};

AttemptOutcome StageDelete(Transaction* txn, StoreState& state,
                           std::string_view key, const KeyGuard& guard,
                           const OperationTrace& trace, int64_t lock_timeout_ms,
                           StagedRemoval* removal, bool* staged) {
  *staged = false;
  std::string object_id;
  rocksdb::Status s = txn->GetForUpdate(Family::kUserKv, key, &object_id);
  if (s.IsNotFound()) return Final(s);
  if (!s.ok()) return AtRetryPoint(s, kUserKeyLockEvent);
  if (guard) {
    bool proceed = false;
    AttemptOutcome guarded = guard(txn, object_id, &proceed);
    if (!guarded.ok() || !proceed) return guarded;
  }
  s = txn->Delete(Family::kUserKv, key);
  if (!s.ok()) return AtRetryPoint(s, kUserKeyLockEvent);
  ++removal->write_count;
  removal->keys.Removed();
  AttemptOutcome expiry = SetKeyExpiry(txn, state, key, 0, &removal->expiries,
                                       &removal->write_count);
  if (!expiry.ok()) return expiry;
  AttemptOutcome released =
      ApplyRefcountChange(txn, state, object_id, -1, trace, &removal->bytes,
                          &removal->write_count, lock_timeout_ms);
  *staged = released.ok();
  return released;
}

rocksdb::Status RunDelete(StoreState& state, std::string_view key,
                          const DeleteNames& names, const KeyGuard& guard) {
  Metrics(state.options).Count(names.calls);
  OperationTrace trace(state.options, names.trace, key);

  auto attempt = [&](internal::Transaction* txn,
                     int32_t* write_count) -> AttemptOutcome {
    StagedRemoval removal(&state.tracked_bytes, &state.key_count);
    bool staged = false;
    AttemptOutcome out = StageDelete(txn, state, key, guard, trace,
                                     state.options.lock_timeout_ms, &removal,
                                     &staged);
    *write_count = removal.write_count;
    if (!out.ok() || !staged) return out;
    return CommitAttempt(state, txn, trace, names.commit_us, &removal.bytes,
                         &removal.expiries, &removal.keys);
  };

  TxnStats stats;
  rocksdb::Status s = RunWithRetries(*state.database, state.options,
                                     names.retry, trace, attempt, &stats);
  return trace.Finish(s, &stats);
}

}  // namespace internal

rocksdb::Status Store::Delete(std::string_view key) {
  rocksdb::Status s = state_->CheckWritable();
  if (!s.ok()) return s;
  return internal::RunDelete(*state_, key, internal::kDeleteSteps, {});
}

}  // namespace vantorel
