// Delete: remove a key and release its object.

#include <string>

#include "store_internal.h"
#include "telemetry.h"
#include "transaction.h"
#include "vantorel/store.h"
#include "write_attempt.h"

namespace vantorel {

rocksdb::Status Store::Delete(std::string_view key) {
  if (db_ == nullptr) return rocksdb::Status::InvalidArgument("db is closed");
  return DeleteImpl(key);
}

rocksdb::Status Store::DeleteImpl(std::string_view key) {
  internal::Metrics(options_).Count("vantorel.delete.calls");
  internal::OperationTrace trace(options_, internal::kDeleteNames, key);
  const internal::ObjectFamilies families = StoreInternal::object_families(*this);

  auto attempt = [&](rocksdb::Transaction* txn,
                     int32_t* write_count) -> internal::AttemptOutcome {
    std::string object_id;
    rocksdb::Status s =
        txn->GetForUpdate(rocksdb::ReadOptions(), user_kv_, key, &object_id);
    if (s.IsNotFound()) return {s, {}};
    if (!s.ok()) return internal::AtRetryPoint(s, "retry.user_key_lock");
    s = txn->Delete(user_kv_, key);
    if (!s.ok()) return {s, {}};
    ++*write_count;
    internal::AttemptOutcome released =
        internal::ReleaseObject(txn, families, &tracked_bytes_, object_id,
                                options_.enable_gc, options_.lock_timeout_ms,
                                trace, write_count);
    if (!released.status.ok()) return released;
    return internal::CommitAttempt(txn, trace, "vantorel.delete.commit_us");
  };

  internal::TxnStats stats;
  rocksdb::Status s = internal::RunWithRetries(
      db_.get(), options_,
      {"vantorel.delete.retry_total", "Delete exceeded max_retries"}, trace,
      attempt, &stats);
  return trace.Finish(s, &stats);
}

}  // namespace vantorel
