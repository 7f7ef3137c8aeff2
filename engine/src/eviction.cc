// EvictLRU: remove referenced objects, least recently accessed first, until
// the tracked byte total is at or below a target.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "format.h"
#include "removal.h"
#include "rocksdb/utilities/transaction_db.h"
#include "telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

// Whether `object_id` has a well-formed, non-zero count now. Stale LRU keys
// (no count) and orphans (left to Sweep) are passed over.
bool IsReferenced(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* refcount,
                  std::string_view object_id) {
  std::string value;
  uint64_t count = 0;
  return db->Get(rocksdb::ReadOptions(), refcount, object_id, &value).ok() &&
         internal::DecodeRefcount(value, &count).ok() && count != 0;
}

}  // namespace

rocksdb::Status Store::EvictLRU(uint64_t target_bytes,
                                uint64_t* evicted_count) {
  if (db_ == nullptr) return rocksdb::Status::InvalidArgument("db is closed");
  if (evicted_count == nullptr) {
    return rocksdb::Status::InvalidArgument("evicted_count is null");
  }
  *evicted_count = 0;
  if (target_bytes >= GetTotalStoreBytes()) return rocksdb::Status::OK();

  // No snapshot: writers go on meanwhile, and the total is read afresh before
  // every entry, so their Puts and reclamations move the stopping point.
  std::unique_ptr<rocksdb::Iterator> it(
      db_->NewIterator(rocksdb::ReadOptions(), lru_index_));
  for (it->SeekToFirst(); it->Valid() && target_bytes < GetTotalStoreBytes();
       it->Next()) {
    const std::string_view lru_key = it->key().ToStringView();
    if (lru_key.size() < internal::kLruTimeBytes) continue;
    const std::string_view object_id = lru_key.substr(internal::kLruTimeBytes);
    // The count qualifies the object outside the evicting transaction, which
    // does not read it again.
    if (!IsReferenced(db_.get(), refcount_, object_id)) continue;
    if (internal::RemoveObject(*this, options_.lock_timeout_ms, object_id)) {
      ++*evicted_count;
    }
  }
  internal::Metrics(options_).Count("vantorel.evict.count",
                                    static_cast<int64_t>(*evicted_count));
  return rocksdb::Status::OK();
}

}  // namespace vantorel
