// Access to a store's database, column families and byte total for the
// engine's own helpers and its tests, kept out of the public interface.

#ifndef VANTOREL_SRC_STORE_INTERNAL_H_
#define VANTOREL_SRC_STORE_INTERNAL_H_

#include "format.h"
#include "object_ops.h"
#include "rocksdb/utilities/transaction_db.h"
#include "vantorel/store.h"

namespace vantorel {

class StoreInternal {
 public:
  // Null when the store is not open.
  static rocksdb::TransactionDB* db(const Store& store) {
    return store.db_.get();
  }
  static rocksdb::ColumnFamilyHandle* family(const Store& store,
                                             internal::ColumnFamily family) {
    return store.cf_handles_.empty() ? nullptr : store.cf_handles_[family];
  }
  static internal::ObjectFamilies object_families(const Store& store) {
    return {store.object_store_, store.dedup_index_, store.refcount_,
            store.object_meta_, store.lru_index_};
  }
  static std::atomic<uint64_t>* tracked_bytes(Store& store) {
    return &store.tracked_bytes_;
  }
};

}  // namespace vantorel

#endif  // VANTOREL_SRC_STORE_INTERNAL_H_
