// The advisory-lock keys that stand for a store's records: PostgreSQL's
// advisory locks are per database, so the key covers the store as well as
// the family and the record's key.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_LOCK_KEYS_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_LOCK_KEYS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "rocksdb/status.h"
#include "storage/storage.h"

namespace vantorel::internal {

// Thread-safe.
class LockKeys {
 public:
  explicit LockKeys(std::string_view store);

  // The key of family[key]: the first 8 bytes of SHA-256 over the store,
  // the family and the key (two records sharing one only wait for each
  // other needlessly). IOError when the digest library fails.
  rocksdb::Status Of(Family family, std::string_view key, int64_t* out) const;
  // The key that serializes the first opens creating the store's schema.
  rocksdb::Status OfSchema(int64_t* out) const;

 private:
  rocksdb::Status Hash(std::string_view tag, std::string_view key,
                       int64_t* out) const;

  std::string prefix_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_LOCK_KEYS_H_
