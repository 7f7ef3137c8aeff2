#include "storage/postgres/pg_lock_keys.h"

#include "codec/sha256.h"

namespace vantorel::internal {

LockKeys::LockKeys(std::string_view store) : prefix_(store) {
  // The store name holds no NUL byte (postgres_url.h): the prefix ends
  // unambiguously.
  prefix_.push_back('\0');
}

rocksdb::Status LockKeys::Hash(std::string_view tag, std::string_view key,
                               int64_t* out) const {
  std::string text = prefix_;
  text.append(tag).push_back('\0');
  text.append(key);
  std::string digest;
  rocksdb::Status s = Sha256(text, &digest);
  if (!s.ok()) return s;
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = (value << 8) | static_cast<unsigned char>(digest[i]);
  }
  *out = static_cast<int64_t>(value);
  return rocksdb::Status::OK();
}

rocksdb::Status LockKeys::Of(Family family, std::string_view key,
                             int64_t* out) const {
  return Hash(FamilyName(family), key, out);
}

rocksdb::Status LockKeys::OfSchema(int64_t* out) const {
  // Not a family name: no record's key is this one.
  return Hash("schema", "", out);
}

}  // namespace vantorel::internal
