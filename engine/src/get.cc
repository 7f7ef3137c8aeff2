// Get: read a value, refuse expired objects, track access times.

#include <string>

#include "age.h"
#include "format.h"
#include "object_ops.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store_state.h"
#include "telemetry.h"
#include "transaction.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

// Reads records of the latest committed state, without locks.
internal::ReadRecord LatestReader(rocksdb::DB* db) {
  return [db](rocksdb::ColumnFamilyHandle* family, std::string_view key,
              std::string* value) {
    return db->Get(rocksdb::ReadOptions(), family, key, value);
  };
}

// Moves the object's LRU entry to `now` in a short transaction that locks
// its count and metadata first (the access-time row of the lock order): an
// object being reclaimed, or already gone, gets no records written back,
// and concurrent readers cannot leave two LRU entries behind. It never
// waits for a lock; a busy object keeps its old access time. Best effort:
// failures are not reported.
void WriteAccessTime(const internal::StoreState& state,
                     const std::string& object_id, uint64_t now) {
  const internal::Families& families = state.families;
  std::unique_ptr<rocksdb::Transaction> txn =
      internal::BeginStoreTransaction(state.txn_db, 0);
  if (txn == nullptr) return;
  const rocksdb::ReadOptions read_options;
  std::string count;
  std::string encoded;
  if (!txn->GetForUpdate(read_options, families.refcount(), object_id, &count)
           .ok() ||
      !txn->GetForUpdate(read_options, families.object_meta(), object_id,
                         &encoded)
           .ok()) {
    return;
  }
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(encoded, &meta);
  const uint64_t old = meta.last_access_us;
  meta.last_access_us = now;
  if (txn->Put(families.object_meta(), object_id, meta.Serialize()).ok() &&
      txn->Delete(families.lru_index(), internal::MakeLRUKey(old, object_id))
          .ok() &&
      txn->Put(families.lru_index(), internal::MakeLRUKey(now, object_id), "")
          .ok()) {
    txn->Commit().PermitUncheckedError();
  }
}

// Records an access of the object at most once per `interval_us`.
void RecordAccess(const internal::StoreState& state, uint64_t interval_us,
                  const std::string& object_id,
                  const internal::Metrics& metrics) {
  internal::ObjectMeta meta;
  if (!internal::ReadTimedMeta(LatestReader(state.db.get()),
                               state.families.object_meta(), object_id,
                               &meta)) {
    return;
  }
  const uint64_t now = state.WallClockMicros();
  // Unsigned on purpose: a clock set back does not hold the update off.
  if (now - meta.last_access_us < interval_us) {
    metrics.Count("vantorel.lru.skip_total");
    return;
  }
  WriteAccessTime(state, object_id, now);
  metrics.Count("vantorel.lru.update_total");
}

}  // namespace

rocksdb::Status Store::Get(std::string_view key,
                           std::string* value_bytes_out) const {
  rocksdb::Status s =
      internal::CheckCall(*state_, value_bytes_out, "value_bytes_out");
  if (!s.ok()) return s;
  const internal::StoreState& state = *state_;
  const Options& options = state.options;
  const internal::Metrics metrics(options);
  metrics.Count("vantorel.get.calls");
  internal::OperationTrace trace(options, internal::kGetNames, key);
  const rocksdb::ReadOptions read_options;

  std::string object_id;
  uint64_t start_us = internal::MonotonicMicros();
  s = state.db->Get(read_options, state.families.user_kv(), key, &object_id);
  metrics.RecordSince("vantorel.get.user_lookup_us", start_us);
  if (!s.ok()) return trace.Finish(s);

  internal::ObjectMeta meta;
  if (options.default_ttl_seconds != 0 &&
      internal::ReadTimedMeta(LatestReader(state.db.get()),
                              state.families.object_meta(), object_id, &meta) &&
      internal::AgeMicros(state.WallClockMicros(), meta.created_at_us) >
          internal::SecondsToMicros(options.default_ttl_seconds)) {
    metrics.Count("vantorel.get.expired_total");
    return trace.Finish(rocksdb::Status::NotFound("Object expired"));
  }

  start_us = internal::MonotonicMicros();
  s = state.db->Get(read_options, state.families.object_store(), object_id,
                    value_bytes_out);
  metrics.RecordSince("vantorel.get.object_lookup_us", start_us);
  if (!s.ok()) return trace.Finish(s);

  metrics.Record("vantorel.get.value_bytes",
                 static_cast<int64_t>(value_bytes_out->size()));
  // A read-only store records no access times: it writes nothing.
  if (options.track_access_time && state.txn_db != nullptr) {
    RecordAccess(state,
                 internal::SecondsToMicros(options.lru_update_interval_seconds),
                 object_id, metrics);
  }
  return trace.Finish(s);
}

}  // namespace vantorel
