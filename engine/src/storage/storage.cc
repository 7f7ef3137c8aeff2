/*
 * Backend-neutral parts of the storage interface: the string Get and the default GetBatch both end
 * in the backend's virtual Get.
 */
#include "storage/storage.h"

#include "storage/open_database.h"

namespace vantorel::internal {

const char* FamilyName(Family family) {
  const size_t index = static_cast<size_t>(family);
  // Expiry families are numbered after the others: index kFamilyCount gives kExpiryFamilyNames[0].
  return index < kFamilyCount ? kFamilyNames[index]
                              : kExpiryFamilyNames[index - kFamilyCount];
}

rocksdb::Status ReadView::Get(Family family, std::string_view key,
                              std::string* value) {
  // With `value` as its own buffer, a result the backend copies lands there directly.
  rocksdb::PinnableSlice pinned(value);
  const rocksdb::Status s = Get(family, key, &pinned);
  // A value the backend pinned in place is not in `value` yet.
  if (s.ok() && pinned.IsPinned()) value->assign(pinned.data(), pinned.size());
  return s;
}

void ReadView::GetBatch(std::vector<PointRead>* reads) {
  for (PointRead& read : *reads) {
    read.status = Get(read.family, read.key, read.value);
  }
}

bool IsPostgresLocation(std::string_view location) {
  // rfind from position 0 can match only at the start.
  return location.rfind("postgresql://", 0) == 0 ||
         location.rfind("postgres://", 0) == 0;
}

}  // namespace vantorel::internal
