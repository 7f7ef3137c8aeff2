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
#include "rocksdb/status.h"
#include "storage/storage.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// Whether an open store has its expiry families, and on a store open for
// writing whose database has no other writers, the filter of the keys that
// may have an expiry and the cache of recent expiries. Readers see the
// families appear at once (an atomic flag; filter and cache are in place
// before it is set). Set and SetInMemory run at open and close, which
// overlap no other call; Create may run concurrently with anything.
class ExpiryFamilies {
 public:
  ExpiryFamilies() = default;
  ExpiryFamilies(const ExpiryFamilies&) = delete;
  ExpiryFamilies& operator=(const ExpiryFamilies&) = delete;

  // Whether the families exist.
  bool present() const { return present_.load(std::memory_order_acquire); }

  // Every key given an expiry since the filter was made; null on a
  // read-only store (whose writer adds keys it cannot see), on a database
  // with other writers, and before the families exist.
  ExpiryFilter* filter() const { return filter_.get(); }
  // The expiries of keys recently written or read; null when filter() is.
  ExpiryCache* cache() const { return cache_.get(); }

  // At open, whether the database has the families; at close, false (and
  // no filter).
  void Set(bool present);

  // At the open of a store for writing, once the filter holds every key of
  // the records.
  void SetInMemory(std::unique_ptr<ExpiryFilter> filter,
                   std::unique_ptr<ExpiryCache> cache);

  // Creates both families in `database` unless they exist, with an empty
  // filter and cache when `in_memory` (thread-safe). A failure between the
  // two creations is the database's to finish at the next call.
  rocksdb::Status Create(Database& database, const Options& options,
                         bool in_memory);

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
  std::atomic<bool> present_{false};
  std::unique_ptr<ExpiryFilter> filter_;
  std::unique_ptr<ExpiryCache> cache_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STATE_EXPIRY_FAMILIES_H_
