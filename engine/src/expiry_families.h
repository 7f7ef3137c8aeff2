// The two families of per-key expiry, created with a store's first expiring
// key while the store runs (a store that never sets one keeps only its seven
// families).

#ifndef VANTOREL_SRC_EXPIRY_FAMILIES_H_
#define VANTOREL_SRC_EXPIRY_FAMILIES_H_

#include <atomic>
#include <mutex>
#include <vector>

#include "family_options.h"
#include "rocksdb/db.h"
#include "rocksdb/status.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// The expiry families of an open store, null until they exist. Readers see
// them appear at once (atomic handles). Set runs at open and close, which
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

  // At open, the families the store already has; at close, null.
  void Set(rocksdb::ColumnFamilyHandle* records,
           rocksdb::ColumnFamilyHandle* index);

  // Creates both families in `db` unless they exist (thread-safe). On a
  // failure between the two creations, the first family stays in the
  // database and is opened, as the store's, at the next open.
  rocksdb::Status Create(rocksdb::DB* db, const Options& options,
                         const SharedTableMemory& memory);


 private:
  std::mutex create_mutex_;
  std::atomic<rocksdb::ColumnFamilyHandle*> records_{nullptr};
  std::atomic<rocksdb::ColumnFamilyHandle*> index_{nullptr};
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_EXPIRY_FAMILIES_H_
