// The two families of per-key expiry, created with a store's first expiring
// key while the store runs (a store that never sets one keeps only its seven
// families).

#ifndef VANTOREL_SRC_EXPIRY_FAMILIES_H_
#define VANTOREL_SRC_EXPIRY_FAMILIES_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "expiry_filter.h"
#include "family_options.h"
#include "rocksdb/db.h"
#include "rocksdb/status.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// The expiry families of an open store, null until they exist, and on a
// store open for writing the filter of the keys that may have an expiry.
// Readers see them appear at once (atomic handles; the filter is in place
// before the families are). Set and SetFilter run at open and close, which
// overlap no other call; Create may run concurrently with anything.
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

  // At open, the families the store already has; at close, null (and no
  // filter).
  void Set(rocksdb::ColumnFamilyHandle* records,
           rocksdb::ColumnFamilyHandle* index);

  // At the open of a store for writing, once the filter holds every key of
  // the records.
  void SetFilter(std::unique_ptr<ExpiryFilter> filter);

  // Creates both families in `db` unless they exist, with an empty filter
  // (thread-safe). On a failure between the two creations, the first family
  // stays in the database and is opened, as the store's, at the next open.
  rocksdb::Status Create(rocksdb::DB* db, const Options& options,
                         const SharedTableMemory& memory);

  // The filter's size for a store of `options`: 1 MiB at the default block
  // cache, which keeps false positives near 0.4 % for half a million keys
  // with an expiry and 3.6 % for a million.
  static size_t FilterBytes(const Options& options);

 private:
  std::mutex create_mutex_;
  std::atomic<rocksdb::ColumnFamilyHandle*> records_{nullptr};
  std::atomic<rocksdb::ColumnFamilyHandle*> index_{nullptr};
  std::unique_ptr<ExpiryFilter> filter_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_EXPIRY_FAMILIES_H_
