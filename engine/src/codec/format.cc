/*
 * Converts the store's keys, counts, times and object metadata to bytes and back. Numbers inside
 * values are written little-endian by the AppendFixed helpers and read by DecodeFixed, while index
 * keys start with a big-endian time built by TimeOrderedKey and split by ParseLRUKey. The refcount
 * and expiry decoders reject a value of the wrong size, but ObjectMeta::Deserialize falls back to
 * a bare digest. Nothing here keeps state between calls.
 */
#include "codec/format.h"

namespace vantorel::internal {

// Entries must follow the order of the ColumnFamily enum, since position is the only link between
// a name and its family.
const char* const kFamilyNames[kFamilyCount] = {
    "default",
    "vantorel_user_kv",
    "vantorel_object_store",
    "vantorel_dedup_index",
    "vantorel_refcount",
    "vantorel_object_meta",
    "vantorel_lru_index",
};

const char* const kExpiryFamilyNames[kExpiryFamilyCount] = {
    "vantorel_key_expiry",
    "vantorel_expiry_index",
};

namespace {

constexpr size_t kMetaFixedBytes = 28;  // length prefix and three u64s

void AppendFixed32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

void AppendFixed64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t DecodeFixed(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the higher
    // bits already gathered in v.
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  }
  return v;
}

// `time_us` big-endian, then `suffix`: keys that sort by time.
std::string TimeOrderedKey(uint64_t time_us, std::string_view suffix) {
  std::string key;
  key.reserve(8 + suffix.size());
  // The highest byte goes first so that bytewise order equals numeric order: 255 ends in 00 FF and
  // 256 in 01 00, so 256 sorts later. Little-endian would reverse these two.
  for (int i = 7; i >= 0; --i) {
    key.push_back(static_cast<char>(time_us >> (8 * i)));
  }
  key.append(suffix);
  return key;
}

}  // namespace

std::string ObjectMeta::Serialize() const {
  std::string out;
  out.reserve(digest.size() + kMetaFixedBytes);
  AppendFixed32(&out, static_cast<uint32_t>(digest.size()));
  out.append(digest);
  AppendFixed64(&out, created_at_us);
  AppendFixed64(&out, last_access_us);
  AppendFixed64(&out, size_bytes);
  return out;
}

bool ObjectMeta::Deserialize(std::string_view data, ObjectMeta* out) {
  if (out == nullptr) return false;
  *out = ObjectMeta();
  // Data too short for the fixed part gets length 0 without being read. Holding the length in 64
  // bits keeps the sum below from wrapping, even for 0xFFFFFFFF.
  const uint64_t length =
      data.size() < kMetaFixedBytes ? 0 : DecodeFixed(data.data(), 4);
  // The size must match exactly: a 32-byte digest makes a 60-byte record, and 59 or 61 bytes with
  // that length prefix are taken whole as a digest.
  if (data.size() < kMetaFixedBytes ||
      length + kMetaFixedBytes != data.size()) {
    out->digest.assign(data);
    return true;
  }
  const char* numbers = data.data() + 4 + length;
  out->digest.assign(data.data() + 4, length);
  out->created_at_us = DecodeFixed(numbers, 8);
  out->last_access_us = DecodeFixed(numbers + 8, 8);
  out->size_bytes = DecodeFixed(numbers + 16, 8);
  return true;
}

std::string MakeLRUKey(uint64_t time_us, std::string_view object_id) {
  return TimeOrderedKey(time_us, object_id);
}

std::string MakeExpiryIndexKey(uint64_t expire_at_us, std::string_view key) {
  return TimeOrderedKey(expire_at_us, key);
}

bool ParseExpiryIndexKey(std::string_view index_key, uint64_t* expire_at_us,
                         std::string_view* key) {
  // Sharing the LRU parser is correct only while both time prefixes have the same width.
  static_assert(kExpiryTimeBytes == kLruTimeBytes);
  return ParseLRUKey(index_key, expire_at_us, key);
}

bool ParseLRUKey(std::string_view lru_key, uint64_t* time_us,
                 std::string_view* object_id) {
  // On failure neither output is written. On success object_id is a view into lru_key's bytes, so
  // it must not outlive them.
  if (lru_key.size() < kLruTimeBytes) return false;
  uint64_t time = 0;
  for (size_t i = 0; i < kLruTimeBytes; ++i) {
    time = (time << 8) | static_cast<unsigned char>(lru_key[i]);
  }
  *time_us = time;
  *object_id = lru_key.substr(kLruTimeBytes);
  return true;
}

std::string EncodeRefcount(uint64_t count) {
  std::string out;
  out.reserve(kRefcountBytes);
  AppendFixed64(&out, count);
  return out;
}

rocksdb::Status DecodeRefcount(std::string_view value, uint64_t* count) {
  // The size check comes first because DecodeFixed reads 8 bytes unchecked; on a mismatch count
  // keeps its old value.
  if (value.size() != kRefcountBytes) {
    return rocksdb::Status::Corruption("refcount value is not uint64_le");
  }
  *count = DecodeFixed(value.data(), 8);
  return rocksdb::Status::OK();
}

std::string EncodeExpiryTime(uint64_t expire_at_us) {
  std::string out;
  out.reserve(kExpiryTimeBytes);
  AppendFixed64(&out, expire_at_us);
  return out;
}

rocksdb::Status DecodeExpiryTime(std::string_view value,
                                 uint64_t* expire_at_us) {
  if (value.size() != kExpiryTimeBytes) {
    return rocksdb::Status::Corruption("expiry value is not uint64_le");
  }
  *expire_at_us = DecodeFixed(value.data(), 8);
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
