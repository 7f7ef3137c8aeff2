// The two families of per-key expiry, created with a store's first expiring
// key while the store runs (a store that never sets one keeps only its seven
// families).

#ifndef VANTOREL_SRC_STATE_EXPIRY_FAMILIES_H_
#define VANTOREL_SRC_STATE_EXPIRY_FAMILIES_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "cache/expiry_cache.h"
#include "cache/expiry_filter.h"
#include "codec/format.h"
#include "rocksdb/db.h"
#include "rocksdb/status.h"
#include "storage/rocksdb/family_options.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// The expiry families of an open store, null until they exist, and on a
// store open for writing the filter of the keys that may have an expiry and
// the cache of recent expiries. Readers see them appear at once (atomic
// handles; filter and cache are in place before the families are). Set and
// SetInMemory run at open and close, which overlap no other call; Create
// may run concurrently with anything.
class ExpiryFamilies {
 public:
  ExpiryFamilies() = default;
  ExpiryFamilies(const ExpiryFamilies&) = delete;
  ExpiryFamilies& operator=(const ExpiryFamilies&) = delete;

  // Null until the families exist; a non-null records() implies index().
  rocksdb::ColumnFamilyHandle* records() const {
    return records_.load(std::memory_order_acquire);
  }
  rocksdb::ColumnFamilyHandle* index() const {
    return index_.load(std::memory_order_acquire);
  }

  // Every key given an expiry since the filter was made; null on a
  // read-only store (whose writer adds keys it cannot see) and before the
  // families exist.
  ExpiryFilter* filter() const { return filter_.get(); }
  // The expiries of keys recently written or read; null when filter() is.
  ExpiryCache* cache() const { return cache_.get(); }

  // At open, the families the store already has; at close, null (and no
  // filter).
  void Set(rocksdb::ColumnFamilyHandle* records,
           rocksdb::ColumnFamilyHandle* index);

  // At the open of a store for writing, once the filter holds every key of
  // the records.
  void SetInMemory(std::unique_ptr<ExpiryFilter> filter,
                   std::unique_ptr<ExpiryCache> cache);

  // Creates both families in `db` unless they exist, with an empty filter
  // and cache (thread-safe). On a failure between the two creations, the
  // first family is kept, unpublished, and the next call creates only the
  // other one; a store closed meanwhile opens the first, as its own, at the
  // next open.
  rocksdb::Status Create(rocksdb::DB* db, const Options& options,
                         const SharedTableMemory& memory);

  // At close: releases the handle of a family created by a Create that
  // failed at the other one.
  void ReleaseUnpublished(rocksdb::DB* db);

  // The filter's size for a store of `options`: 1 MiB at the default block
  // cache, which keeps false positives near 0.4 % for half a million keys
  // with an expiry and 3.6 % for a million.
  static size_t FilterBytes(const Options& options);

  // The cache's entries for a store of `options`: 131,072 at the default
  // block cache, 5.5 MiB for keys of up to 15 bytes and at most 14 MiB
  // (ExpiryCache::kMaxKeyBytes).
  static size_t CacheEntries(const Options& options);

 private:
  std::mutex create_mutex_;
  // Families Create made but has not published yet; under create_mutex_.
  rocksdb::ColumnFamilyHandle* created_[kExpiryFamilyCount] = {};
  std::atomic<rocksdb::ColumnFamilyHandle*> records_{nullptr};
  std::atomic<rocksdb::ColumnFamilyHandle*> index_{nullptr};
  std::unique_ptr<ExpiryFilter> filter_;
  std::unique_ptr<ExpiryCache> cache_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STATE_EXPIRY_FAMILIES_H_
