/*
 * Publishes the handles of the two expiry families, whether found at open or created while the
 * store runs. Create calls Set only once it holds both handles, so a half-finished creation is
 * never visible to readers.
 */
#include "expiry_families.h"

#include "format.h"

namespace vantorel::internal {

void ExpiryFamilies::Set(rocksdb::ColumnFamilyHandle* records,
                         rocksdb::ColumnFamilyHandle* index) {
  // The index first: a reader that sees the records sees the index too.
  index_.store(index, std::memory_order_release);
  records_.store(records, std::memory_order_release);
}

rocksdb::Status ExpiryFamilies::Create(rocksdb::DB* db, const Options& options,
                                       const SharedTableMemory& memory) {
  // A caller that waited here finds records() set and returns without creating anything.
  std::lock_guard<std::mutex> creating(create_mutex_);
  if (records() != nullptr) return rocksdb::Status::OK();
  rocksdb::ColumnFamilyHandle* handles[kExpiryFamilyCount] = {};
  for (size_t i = 0; i < kExpiryFamilyCount; ++i) {
    const auto family = static_cast<ExpiryFamily>(i);
    rocksdb::Status s = db->CreateColumnFamily(
        ExpiryFamilyOptions(family, options, memory), kExpiryFamilyNames[i],
        &handles[i]);
    if (!s.ok()) {
      // Here i is 1, and handles[0] was never published, so it is released.
      if (i != 0) db->DestroyColumnFamilyHandle(handles[0]);
      return s;
    }
  }
  Set(handles[kKeyExpiry], handles[kExpiryIndex]);
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
