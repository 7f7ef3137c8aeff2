// Delete: remove a key and release its object.
//
// Each attempt locks, in the order of the table in transaction.h, the key
// (retry point "retry.user_key_lock"), then releases its object and, with
// enable_gc, reclaims it when that was the last reference
// ("retry.refcount_lock", "retry.object_lock"), and commits
// ("retry.commit"). RunWithRetries runs the attempts.

#include <string>

#include "object_ops.h"
#include "store_state.h"
#include "telemetry.h"
#include "transaction.h"
#include "vantorel/store.h"

namespace vantorel {

rocksdb::Status Store::Delete(std::string_view key) {
  rocksdb::Status s = state_->CheckWritable();
  if (!s.ok()) return s;
  return DeleteImpl(key);
}

rocksdb::Status Store::DeleteImpl(std::string_view key) {
  internal::StoreState& state = *state_;
  internal::Metrics(state.options).Count("vantorel.delete.calls");
  internal::OperationTrace trace(state.options, internal::kDeleteNames, key);

  auto attempt = [&](rocksdb::Transaction* txn,
                     int32_t* write_count) -> internal::AttemptOutcome {
    rocksdb::ColumnFamilyHandle* user_kv = state.families.user_kv();
    std::string object_id;
    rocksdb::Status s =
        txn->GetForUpdate(rocksdb::ReadOptions(), user_kv, key, &object_id);
    if (s.IsNotFound()) return internal::Final(s);
    if (!s.ok()) return internal::AtRetryPoint(s, "retry.user_key_lock");
    s = txn->Delete(user_kv, key);
    if (!s.ok()) return internal::Final(s);
    ++*write_count;
    internal::TrackedBytesChange bytes(&state.tracked_bytes);
    internal::AttemptOutcome released = internal::ApplyRefcountChange(
        txn, state, object_id, -1, trace, &bytes, write_count);
    if (!released.ok()) return released;
    return internal::CommitAttempt(txn, trace, "vantorel.delete.commit_us",
                                   &bytes);
  };

  internal::TxnStats stats;
  rocksdb::Status s = internal::RunWithRetries(
      state.txn_db, state.options,
      {"vantorel.delete.retry_total", "Delete exceeded max_retries"}, trace,
      attempt, &stats);
  return trace.Finish(s, &stats);
}

}  // namespace vantorel
