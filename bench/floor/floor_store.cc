/*
 * Stores each value once as an object: a key leads to an object id, and the id to the value, its
 * metadata and its reference count, while a digest index finds the id of content already stored.
 * Put, PutBatch and Delete work in a transaction that only the public method commits, so the
 * private helpers can stage changes and return early on failure. Reads skip that layer and go to
 * the raw database, in batches for MultiGet and Walk. ScanKeys drives both walks and holds the one
 * snapshot they read at.
 */
#include "floor_store.h"

#include <algorithm>
#include <utility>

#include "codec/format.h"
#include "codec/object_id.h"
#include "codec/sha256.h"
#include "records/access_time.h"
#include "rocksdb/snapshot.h"
#include "state/store_state.h"
#include "txn/transaction.h"
#include "util/age.h"

namespace vantorel::bench {

using internal::Family;

namespace {

// Keys ListKeys copies per iterator step of ScanKeys.
constexpr size_t kListChunk = 1024;

rocksdb::Status NoTransaction() {
  return rocksdb::Status::IOError("BeginTransaction returned null");
}

// Takes the failure with the lowest index. NotFound counts as one, so a single missing key fails a
// whole MultiGet.
rocksdb::Status FirstFailure(const std::vector<rocksdb::Status>& statuses) {
  for (const rocksdb::Status& s : statuses) {
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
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

// Each member is reached through the one before it, and C++ initializes them in the order of their
// declaration, so store_, state_, rocks_ and db_ must keep that order in the class. The default
// options_ match the Options() that Open passes to the store.
FloorStore::FloorStore(std::unique_ptr<Store> store)
    : store_(std::move(store)),
      state_(internal::StateOf(*store_)),
      rocks_(*internal::AsRocks(state_.database.get())),
      db_(rocks_.txn_db()),
      options_() {}

rocksdb::Status FloorStore::Put(std::string_view key, std::string_view value) {
  std::unique_ptr<internal::Transaction> txn =
      state_.database->BeginTransaction(options_.lock_timeout_ms);
  if (txn == nullptr) return NoTransaction();
  rocksdb::Status s = PutIn(txn.get(), key, value);
  // On failure the transaction is destroyed without a commit.
  return s.ok() ? txn->Commit() : s;
}

rocksdb::Status FloorStore::PutBatch(const Pairs& pairs) {
  std::unique_ptr<internal::Transaction> txn =
      state_.database->BeginTransaction(options_.lock_timeout_ms);
  if (txn == nullptr) return NoTransaction();
  // All pairs share the transaction, so a failure at any of them returns before the commit that
  // would cover the earlier ones.
  for (const auto& [key, value] : pairs) {
    rocksdb::Status s = PutIn(txn.get(), key, value);
    if (!s.ok()) return s;
  }
  return txn->Commit();
}

rocksdb::Status FloorStore::PutLayoutBatch(const Pairs& pairs) {
  rocksdb::WriteBatch batch;
  // One clock reading serves the whole batch, so its objects share their timestamps and their LRU
  // keys differ only by id.
  const uint64_t now = store_->GetWallClockMicros();
  for (const auto& [key, value] : pairs) {
    std::string digest;
    rocksdb::Status s = internal::Sha256(value, &digest);
    if (!s.ok()) return s;
    // Nothing looks the digest up, so equal values in a batch each get their own object, and the
    // dedup index ends up with the id of the last.
    const std::string id = internal::RandomObjectId128();
    internal::ObjectMeta meta;
    meta.digest = digest;
    meta.created_at_us = meta.last_access_us = now;
    meta.size_bytes = value.size();
    // The braced list is built first, so all six records are added to the batch before the first
    // status is tested. The count starts at 1 for the one key written beside it.
    for (rocksdb::Status put :
         {batch.Put(cf(Family::kUserKv), key, id),
          batch.Put(cf(Family::kObjectStore), id, value),
          batch.Put(cf(Family::kObjectMeta), id, meta.Serialize()),
          batch.Put(cf(Family::kLruIndex), internal::MakeLRUKey(now, id), ""),
          batch.Put(cf(Family::kDedupIndex), digest, id),
          batch.Put(cf(Family::kRefcount), id, internal::EncodeRefcount(1))}) {
      if (!put.ok()) return put;
    }
  }
  // Writing through the base database avoids the TransactionDB's own Write, which would lock every
  // key of the batch.
  return db_->GetBaseDB()->Write(rocksdb::WriteOptions(), &batch);
}

// Finds or creates the object for the value, points the key at it, counts the new reference and
// then drops the old one. The caller must not commit if this fails, as some of the writes may
// already be staged.
rocksdb::Status FloorStore::PutIn(internal::Transaction* txn,
                                  std::string_view key,
                                  std::string_view value) {
  std::string digest;
  rocksdb::Status s = internal::Sha256(value, &digest);
  if (!s.ok()) return s;

  std::string old_id;
  s = txn->GetForUpdate(Family::kUserKv, key, &old_id);
  // NotFound is the normal answer for a new key; any other failure ends the put.
  if (!s.ok() && !s.IsNotFound()) return s;
  const bool key_existed = s.ok();

  std::string object_id;
  s = txn->GetForUpdate(Family::kDedupIndex, digest,
                        &object_id);
  if (s.IsNotFound()) {
    internal::CreatedObject created;
    object_id = created.id = internal::RandomObjectId128();
    int32_t write_count = 0;
    // The floor keeps the count at once: it never retries an attempt.
    internal::TrackedBytesChange bytes(&state_.tracked_bytes);
    s = internal::StageNewObject(txn, state_, digest, value, 0, &created,
                                 &bytes, &write_count)
            .status;
    bytes.Commit();
  }
  // Equal ids mean that the key already names this content, so its count must stay as it is and
  // nothing needs writing.
  if (!s.ok() || (key_existed && old_id == object_id)) return s;

  s = txn->Put(Family::kUserKv, key, object_id);
  uint64_t count = 0;
  if (s.ok()) {
    // If a key moves from object A with count 1 to object B with count 2, this raises B to 3, and
    // Release then takes A to 0 and deletes it.
    s = internal::AdjustRefcount(txn, Family::kRefcount, object_id, +1,
                                 &count)
            .status;
  }
  if (s.ok() && key_existed) s = Release(txn, old_id);
  return s;
}

rocksdb::Status FloorStore::Get(std::string_view key,
                                std::string* value) const {
  const rocksdb::ReadOptions read_options;
  std::string object_id;
  rocksdb::Status s =
      db_->Get(read_options, cf(Family::kUserKv), key, &object_id);
  if (!s.ok()) return s;
  s = db_->Get(read_options, cf(Family::kObjectStore), object_id, value);
  if (!s.ok() || !options_.track_access_time) return s;
  // The access-time check reads the metadata; the write it may lead to is
  // held off by the update interval for the whole of every workload.
  std::string encoded;
  if (!db_->Get(read_options, cf(Family::kObjectMeta), object_id, &encoded)
           .ok()) {
    // The status is still OK here: the value has been read, and failing to read the metadata does
    // not undo that.
    return s;
  }
  return CheckAccessTime(encoded);
}

rocksdb::Status FloorStore::MultiGet(const std::vector<rocksdb::Slice>& keys,
                                     std::vector<std::string>* values) const {
  const rocksdb::ReadOptions read_options;
  std::vector<rocksdb::PinnableSlice> ids;
  std::vector<rocksdb::Status> statuses;
  ReadBatch(read_options, Family::kUserKv, keys, &ids,
                      &statuses);
  rocksdb::Status s = FirstFailure(statuses);
  if (!s.ok()) return s;
  // These slices point into the memory of `ids`, so `ids` must stay alive and unchanged until the
  // metadata read below; only `records` is reused.
  const std::vector<rocksdb::Slice> id_slices(ids.begin(), ids.end());
  std::vector<rocksdb::PinnableSlice> records;
  ReadBatch(read_options, Family::kObjectStore, id_slices,
                      &records, &statuses);
  s = FirstFailure(statuses);
  if (!s.ok()) return s;
  // The output is first touched here, so a failed id or value read leaves the caller's vector as
  // it was. A failed access-time check comes later and leaves it filled.
  values->resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    (*values)[i].assign(records[i].data(), records[i].size());
  }
  if (!options_.track_access_time) return s;
  ReadBatch(read_options, Family::kObjectMeta, id_slices,
                      &records, &statuses);
  for (size_t i = 0; i < keys.size() && s.ok(); ++i) {
    // As in Get, an object without metadata is not checked.
    if (statuses[i].ok()) s = CheckAccessTime(records[i].ToStringView());
  }
  return s;
}

void FloorStore::ReadBatch(const rocksdb::ReadOptions& options,
                           Family family,
                           const std::vector<rocksdb::Slice>& keys,
                           std::vector<rocksdb::PinnableSlice>* values,
                           std::vector<rocksdb::Status>* statuses) const {
  // Clearing before resizing destroys the old slices, which releases blocks they pinned and gives
  // the read fresh ones when a caller reuses the vector.
  values->clear();
  values->resize(keys.size());
  statuses->assign(keys.size(), rocksdb::Status());
  // With no keys, both outputs are already empty and the database is not called.
  if (keys.empty()) return;
  db_->MultiGet(options, cf(family), keys.size(), keys.data(), values->data(),
                statuses->data());
}

rocksdb::Status FloorStore::CheckAccessTime(
    std::string_view encoded_meta) const {
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(encoded_meta, &meta);
  const uint64_t interval_us =
      internal::SecondsToMicros(options_.lru_update_interval_seconds);
  // An age equal to the interval already counts as passed: with an interval of 60 s, an age of
  // 59,999,999 us is accepted and one of 60,000,000 us is not.
  if (meta.CarriesTiming() &&
      store_->GetWallClockMicros() - meta.last_access_us >= interval_us) {
    return rocksdb::Status::NotSupported("floor does not write access times");
  }
  return rocksdb::Status::OK();
}

rocksdb::Status FloorStore::Walk(size_t chunk, const Visit& visit) const {
  std::vector<rocksdb::PinnableSlice> values;
  std::vector<rocksdb::Status> statuses;
  return ScanKeys(chunk, [&](const rocksdb::ReadOptions& read_options,
                             const std::vector<std::string>& keys,
                             const std::vector<std::string>& ids) {
    const std::vector<rocksdb::Slice> id_slices(ids.begin(), ids.end());
    // Uses the scan's own read options, so the values come from the same snapshot as the ids that
    // name them.
    ReadBatch(read_options, Family::kObjectStore,
                        id_slices, &values, &statuses);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (statuses[i].IsNotFound()) continue;
      if (!statuses[i].ok()) return statuses[i];
      // Both views last only for this call, as the next chunk overwrites the keys and the values;
      // a visitor that keeps them must copy.
      visit(keys[i], values[i].ToStringView());
    }
    return rocksdb::Status::OK();
  });
}

rocksdb::Status FloorStore::ListKeys(std::vector<std::string>* keys) const {
  keys->clear();
  return ScanKeys(kListChunk, [keys](const rocksdb::ReadOptions&,
                                     const std::vector<std::string>& chunk,
                                     const std::vector<std::string>&) {
    keys->insert(keys->end(), chunk.begin(), chunk.end());
    return rocksdb::Status::OK();
  });
}

rocksdb::Status FloorStore::ScanKeys(size_t chunk,
                                     const ChunkVisitor& on_chunk) const {
  // A chunk of 0 would take no key and never move the iterator, so the outer loop would not end.
  chunk = std::max<size_t>(chunk, 1);
  // Declared before the iterator, so released after it.
  rocksdb::ManagedSnapshot snapshot(db_);
  rocksdb::ReadOptions read_options;
  read_options.snapshot = snapshot.snapshot();
  std::unique_ptr<rocksdb::Iterator> it(
      db_->NewIterator(read_options, cf(Family::kUserKv)));
  std::vector<std::string> keys;
  std::vector<std::string> ids;
  it->SeekToFirst();
  while (it->Valid()) {
    keys.clear();
    ids.clear();
    // With 2500 keys and a chunk of 1024, the visitor gets 1024, 1024 and 452 keys. The outer test
    // keeps it from being called with an empty list.
    for (; it->Valid() && keys.size() < chunk; it->Next()) {
      // Copied because the iterator's slices do not outlive the call to Next.
      keys.push_back(it->key().ToString());
      ids.push_back(it->value().ToString());
    }
    rocksdb::Status s = on_chunk(read_options, keys, ids);
    if (!s.ok()) return s;
  }
  // Valid() turns false on a read error as well as at the end, and only the status tells them
  // apart.
  return it->status();
}

rocksdb::Status FloorStore::Delete(std::string_view key) {
  std::unique_ptr<internal::Transaction> txn =
      state_.database->BeginTransaction(options_.lock_timeout_ms);
  if (txn == nullptr) return NoTransaction();
  std::string object_id;
  // The id has to be read before the key is deleted, as Release needs it. A missing key returns
  // NotFound without a commit.
  rocksdb::Status s = txn->GetForUpdate(Family::kUserKv, key, &object_id);
  if (s.ok()) s = txn->Delete(Family::kUserKv, key);
  if (s.ok()) s = Release(txn.get(), object_id);
  return s.ok() ? txn->Commit() : s;
}

rocksdb::Status FloorStore::Release(internal::Transaction* txn,
                                    std::string_view object_id) {
  uint64_t count = 0;
  rocksdb::Status s =
      internal::AdjustRefcount(txn, Family::kRefcount, object_id, -1, &count)
          .status;
  // Other keys still refer to the object while the count is above zero, so it stays.
  if (!s.ok() || count != 0) return s;
  internal::TrackedBytesChange bytes(&state_.tracked_bytes);
  s = internal::DeleteObject(txn, &bytes, object_id,
                             options_.lock_timeout_ms)
          .status;
  bytes.Commit();
  return s;
}

}  // namespace vantorel::bench
