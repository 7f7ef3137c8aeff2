// Get: read a value, refuse expired objects, track access times.

#include <string>

#include "age.h"
#include "format.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store_internal.h"
#include "telemetry.h"
#include "transaction.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

// The object's metadata when it can be read and carries timing information.
bool ReadTimedMeta(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* object_meta,
                   const std::string& object_id, internal::ObjectMeta* meta) {
  std::string encoded;
  if (!db->Get(rocksdb::ReadOptions(), object_meta, object_id, &encoded).ok()) {
    return false;
  }
  internal::ObjectMeta::Deserialize(encoded, meta);
  return meta->CarriesTiming();
}

// Moves the object's LRU entry to `now` in a short transaction that locks
// its count and metadata first: an object being reclaimed, or already gone,
// gets no records written back, and concurrent readers cannot leave two LRU
// entries behind. It never waits for a lock; a busy object keeps its old
// access time. Best effort: failures are not reported.
void WriteAccessTime(const Store& store, const std::string& object_id,
                     uint64_t now) {
  rocksdb::ColumnFamilyHandle* refcount =
      StoreInternal::family(store, internal::kRefcount);
  rocksdb::ColumnFamilyHandle* object_meta =
      StoreInternal::family(store, internal::kObjectMeta);
  rocksdb::ColumnFamilyHandle* lru_index =
      StoreInternal::family(store, internal::kLruIndex);
  std::unique_ptr<rocksdb::Transaction> txn =
      internal::BeginStoreTransaction(StoreInternal::db(store), 0);
  if (txn == nullptr) return;
  const rocksdb::ReadOptions read_options;
  std::string count;
  std::string encoded;
  if (!txn->GetForUpdate(read_options, refcount, object_id, &count).ok() ||
      !txn->GetForUpdate(read_options, object_meta, object_id, &encoded).ok()) {
    return;
  }
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(encoded, &meta);
  const uint64_t old = meta.last_access_us;
  meta.last_access_us = now;
  if (txn->Put(object_meta, object_id, meta.Serialize()).ok() &&
      txn->Delete(lru_index, internal::MakeLRUKey(old, object_id)).ok() &&
      txn->Put(lru_index, internal::MakeLRUKey(now, object_id), "").ok()) {
    txn->Commit().PermitUncheckedError();
  }
}

// Records an access of the object at most once per `interval_us`.
void RecordAccess(const Store& store, uint64_t interval_us,
                  const std::string& object_id,
                  const internal::Metrics& metrics) {
  internal::ObjectMeta meta;
  if (!ReadTimedMeta(StoreInternal::db(store),
                     StoreInternal::family(store, internal::kObjectMeta),
                     object_id, &meta)) {
    return;
  }
  const uint64_t now = store.GetWallClockMicros();
  // Unsigned on purpose: a clock set back does not hold the update off.
  if (now - meta.last_access_us < interval_us) {
    metrics.Count("vantorel.lru.skip_total");
    return;
  }
  WriteAccessTime(store, object_id, now);
  metrics.Count("vantorel.lru.update_total");
}

}  // namespace

rocksdb::Status Store::Get(std::string_view key,
                           std::string* value_bytes_out) const {
  if (db_ == nullptr) return rocksdb::Status::InvalidArgument("db is closed");
  if (value_bytes_out == nullptr) {
    return rocksdb::Status::InvalidArgument("value_bytes_out is null");
  }
  const internal::Metrics metrics(options_);
  metrics.Count("vantorel.get.calls");
  internal::OperationTrace trace(options_, internal::kGetNames, key);
  const rocksdb::ReadOptions read_options;

  std::string object_id;
  uint64_t start_us = internal::MonotonicMicros();
  rocksdb::Status s = db_->Get(read_options, user_kv_, key, &object_id);
  metrics.RecordSince("vantorel.get.user_lookup_us", start_us);
  if (!s.ok()) return trace.Finish(s);

  internal::ObjectMeta meta;
  if (options_.default_ttl_seconds != 0 &&
      ReadTimedMeta(db_.get(), object_meta_, object_id, &meta) &&
      internal::AgeMicros(GetWallClockMicros(), meta.created_at_us) >
          internal::SecondsToMicros(options_.default_ttl_seconds)) {
    metrics.Count("vantorel.get.expired_total");
    return trace.Finish(rocksdb::Status::NotFound("Object expired"));
  }

  start_us = internal::MonotonicMicros();
  s = db_->Get(read_options, object_store_, object_id, value_bytes_out);
  metrics.RecordSince("vantorel.get.object_lookup_us", start_us);
  if (!s.ok()) return trace.Finish(s);

  metrics.Record("vantorel.get.value_bytes",
                 static_cast<int64_t>(value_bytes_out->size()));
  if (options_.track_access_time) {
    RecordAccess(*this,
                 internal::SecondsToMicros(options_.lru_update_interval_seconds),
                 object_id, metrics);
  }
  return trace.Finish(s);
}

}  // namespace vantorel
