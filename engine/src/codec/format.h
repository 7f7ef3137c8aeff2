// The on-disk encodings of a store. These bytes are read back by every
// version of the engine and by other tools: they must not change.
// engine/FORMAT.md describes them for readers of the directory.

#ifndef VANTOREL_SRC_CODEC_FORMAT_H_
#define VANTOREL_SRC_CODEC_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rocksdb/status.h"

namespace vantorel::internal {

// Column families in the order they are opened; the default family holds
// nothing.
enum ColumnFamily : size_t {
  kDefaultFamily = 0,
  kUserKv,       // user key -> object id
  kObjectStore,  // object id -> value bytes
  kDedupIndex,   // SHA-256 digest (32 raw bytes) -> object id
  kRefcount,     // object id -> uint64 little-endian count
  kObjectMeta,   // object id -> ObjectMeta::Serialize()
  kLruIndex,     // MakeLRUKey(last access, object id) -> empty
  kFamilyCount,
};

// Names of the families above, indexed by ColumnFamily.
extern const char* const kFamilyNames[kFamilyCount];

// The families of per-key expiry, created with a store's first expiring key:
// a store that never sets one has only the families above.
enum ExpiryFamily : size_t {
  kKeyExpiry,    // user key -> EncodeExpiryTime(expiry time)
  kExpiryIndex,  // MakeExpiryIndexKey(expiry time, user key) -> empty
  kExpiryFamilyCount,
};

// Names of the expiry families, indexed by ExpiryFamily.
extern const char* const kExpiryFamilyNames[kExpiryFamilyCount];

constexpr size_t kObjectIdBytes = 16;
constexpr size_t kDigestBytes = 32;
constexpr size_t kRefcountBytes = 8;
constexpr size_t kLruTimeBytes = 8;
constexpr size_t kExpiryTimeBytes = 8;

// Metadata of one object.
struct ObjectMeta {
  std::string digest;
  uint64_t created_at_us = 0;
  uint64_t last_access_us = 0;
  uint64_t size_bytes = 0;

  // A record whose three numbers are all zero (also what a malformed value
  // decodes to) carries no timing information and counts as missing.
  bool CarriesTiming() const {
    return created_at_us != 0 || last_access_us != 0 || size_bytes != 0;
  }

  // u32le digest length, digest, then the three numbers as u64le.
  std::string Serialize() const;

  // Never fails on data: a value that is not a well-formed record decodes as
  // a bare digest with zero numbers. Returns false only when out is null.
  static bool Deserialize(std::string_view data, ObjectMeta* out);
};

// The access time big-endian, so keys sort by time, then the object id.
std::string MakeLRUKey(uint64_t time_us, std::string_view object_id);

// The expiry time big-endian, so entries sort by time, then the user key.
std::string MakeExpiryIndexKey(uint64_t expire_at_us, std::string_view key);

// Splits an expiry index key; false when it is shorter than its time.
bool ParseExpiryIndexKey(std::string_view index_key, uint64_t* expire_at_us,
                         std::string_view* key);

// Splits an LRU key; false when it is shorter than its time.
bool ParseLRUKey(std::string_view lru_key, uint64_t* time_us,
                 std::string_view* object_id);

std::string EncodeRefcount(uint64_t count);

// Corruption "refcount value is not uint64_le" unless `value` is 8 bytes.
rocksdb::Status DecodeRefcount(std::string_view value, uint64_t* count);

// An expiry time, microseconds since the Unix epoch, as u64le.
std::string EncodeExpiryTime(uint64_t expire_at_us);

// Corruption "expiry value is not uint64_le" unless `value` is 8 bytes.
rocksdb::Status DecodeExpiryTime(std::string_view value,
                                 uint64_t* expire_at_us);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CODEC_FORMAT_H_
