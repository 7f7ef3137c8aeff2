#include "floor_store.h"

#include <utility>

#include "age.h"
#include "format.h"
#include "object_id.h"
#include "sha256.h"
#include "store_state.h"
#include "transaction.h"

namespace vantorel::bench {

namespace {

rocksdb::Status NoTransaction() {
  return rocksdb::Status::IOError("BeginTransaction returned null");
}

}  // namespace

rocksdb::Status FloorStore::Open(const std::string& path,
                                 std::unique_ptr<FloorStore>* out) {
  std::unique_ptr<Store> store;
  rocksdb::Status s = Store::Open(path, &store, Options());
  if (!s.ok()) return s;
  out->reset(new FloorStore(std::move(store)));
  return rocksdb::Status::OK();
}

FloorStore::FloorStore(std::unique_ptr<Store> store)
    : store_(std::move(store)),
      state_(internal::StateOf(*store_)),
      db_(state_.txn_db),
      families_(state_.families),
      options_() {}

rocksdb::Status FloorStore::Put(std::string_view key, std::string_view value) {
  std::string digest;
  rocksdb::Status s = internal::Sha256(value, &digest);
  if (!s.ok()) return s;
  std::unique_ptr<rocksdb::Transaction> txn =
      internal::BeginStoreTransaction(db_, options_.lock_timeout_ms);
  if (txn == nullptr) return NoTransaction();
  const rocksdb::ReadOptions read_options;

  std::string old_id;
  s = txn->GetForUpdate(read_options, families_.user_kv(), key, &old_id);
  if (!s.ok() && !s.IsNotFound()) return s;
  const bool key_existed = s.ok();

  std::string object_id;
  s = txn->GetForUpdate(read_options, families_.dedup_index(), digest,
                        &object_id);
  if (s.IsNotFound()) s = CreateObject(txn.get(), digest, value, &object_id);
  if (!s.ok()) return s;
  if (key_existed && old_id == object_id) return txn->Rollback();

  s = txn->Put(families_.user_kv(), key, object_id);
  uint64_t count = 0;
  if (s.ok()) {
    s = internal::AdjustRefcount(txn.get(), families_.refcount(), object_id, +1,
                                 &count)
            .status;
  }
  if (s.ok() && key_existed) s = Release(txn.get(), old_id);
  return s.ok() ? txn->Commit() : s;
}

rocksdb::Status FloorStore::Get(std::string_view key,
                                std::string* value) const {
  const rocksdb::ReadOptions read_options;
  std::string object_id;
  rocksdb::Status s =
      db_->Get(read_options, families_.user_kv(), key, &object_id);
  if (!s.ok()) return s;
  s = db_->Get(read_options, families_.object_store(), object_id, value);
  if (!s.ok() || !options_.track_access_time) return s;
  // The access-time check reads the metadata; the write it may lead to is
  // held off by the update interval for the whole of every workload.
  std::string encoded;
  if (db_->Get(read_options, families_.object_meta(), object_id, &encoded)
          .ok()) {
    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(encoded, &meta);
    const uint64_t interval_us =
        internal::SecondsToMicros(options_.lru_update_interval_seconds);
    if (meta.CarriesTiming() &&
        store_->GetWallClockMicros() - meta.last_access_us >= interval_us) {
      return rocksdb::Status::NotSupported("floor does not write access times");
    }
  }
  return s;
}

rocksdb::Status FloorStore::Delete(std::string_view key) {
  std::unique_ptr<rocksdb::Transaction> txn =
      internal::BeginStoreTransaction(db_, options_.lock_timeout_ms);
  if (txn == nullptr) return NoTransaction();
  std::string object_id;
  rocksdb::Status s = txn->GetForUpdate(rocksdb::ReadOptions(),
                                        families_.user_kv(), key, &object_id);
  if (s.ok()) s = txn->Delete(families_.user_kv(), key);
  if (s.ok()) s = Release(txn.get(), object_id);
  return s.ok() ? txn->Commit() : s;
}

rocksdb::Status FloorStore::CreateObject(rocksdb::Transaction* txn,
                                         std::string_view digest,
                                         std::string_view value,
                                         std::string* object_id) {
  *object_id = internal::RandomObjectId128();
  internal::ObjectMeta meta;
  meta.digest.assign(digest);
  meta.created_at_us = meta.last_access_us = store_->GetWallClockMicros();
  meta.size_bytes = value.size();
  rocksdb::Status s = txn->Put(families_.object_store(), *object_id, value);
  if (s.ok())
    s = txn->Put(families_.object_meta(), *object_id, meta.Serialize());
  if (s.ok()) {
    s = txn->Put(families_.lru_index(),
                 internal::MakeLRUKey(meta.created_at_us, *object_id), "");
  }
  if (s.ok()) s = txn->Put(families_.dedup_index(), digest, *object_id);
  if (s.ok()) {
    s = txn->Put(families_.refcount(), *object_id, internal::EncodeRefcount(0));
  }
  if (s.ok()) {
    state_.tracked_bytes.fetch_add(value.size());
  }
  return s;
}

rocksdb::Status FloorStore::Release(rocksdb::Transaction* txn,
                                    std::string_view object_id) {
  uint64_t count = 0;
  rocksdb::Status s =
      internal::AdjustRefcount(txn, families_.refcount(), object_id, -1, &count)
          .status;
  if (!s.ok() || count != 0) return s;
  return internal::DeleteObject(txn, families_, &state_.tracked_bytes,
                                object_id, options_.lock_timeout_ms)
      .status;
}

}  // namespace vantorel::bench
