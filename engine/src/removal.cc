#include "removal.h"

#include <memory>

#include "object_ops.h"
#include "store_internal.h"
#include "transaction.h"

namespace vantorel::internal {

bool RemoveObject(Store& store, int64_t lock_timeout_ms,
                  std::string_view object_id,
                  const StillQualifies& still_qualifies) {
  std::unique_ptr<rocksdb::Transaction> txn =
      BeginStoreTransaction(StoreInternal::db(store), lock_timeout_ms);
  if (txn == nullptr) return false;
  // Between the caller's scan and now a writer may have changed the object.
  if (still_qualifies && !still_qualifies(txn.get(), object_id)) return false;
  if (!DeleteObject(txn.get(), StoreInternal::object_families(store),
                    StoreInternal::tracked_bytes(store), object_id,
                    lock_timeout_ms)
           .ok()) {
    return false;
  }
  return txn->Commit().ok();
}

uint64_t RemoveCandidates(Store& store, int64_t lock_timeout_ms,
                          const std::vector<std::string>& candidates,
                          const StillQualifies& still_qualifies) {
  uint64_t removed = 0;
  for (const std::string& object_id : candidates) {
    if (RemoveObject(store, lock_timeout_ms, object_id, still_qualifies)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace vantorel::internal
