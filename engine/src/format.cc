/*
 * Converts object metadata, counts and LRU keys to and from the bytes stored in the database.
 * Numbers in values are little-endian, while the time in an LRU key is big-endian so that keys
 * sort by time.
 */
#include "format.h"

namespace vantorel::internal {

const char* const kFamilyNames[kFamilyCount] = {
    "default",
    "vantorel_user_kv",
    "vantorel_object_store",
    "vantorel_dedup_index",
    "vantorel_refcount",
    "vantorel_object_meta",
    "vantorel_lru_index",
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
    // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes already
    // decoded.
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  }
  return v;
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
  const uint64_t length =
      data.size() < kMetaFixedBytes ? 0 : DecodeFixed(data.data(), 4);
  // Data that does not fit the layout exactly is taken whole as the digest, with the other fields
  // left at their defaults. A 32-byte digest serializes to 60 bytes; with one byte missing, 32 +
  // 28 != 59 and this branch is taken.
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
  std::string key;
  key.reserve(kLruTimeBytes + object_id.size());
  // Highest byte first, so that bytewise order is time order: 255 ends in 00 FF and 256 in 01 00.
  // Lowest byte first would put 256 before 255.
  for (int i = 7; i >= 0; --i)
    key.push_back(static_cast<char>(time_us >> (8 * i)));
  key.append(object_id);
  return key;
}

std::string EncodeRefcount(uint64_t count) {
  std::string out;
  out.reserve(kRefcountBytes);
  AppendFixed64(&out, count);
  return out;
}

rocksdb::Status DecodeRefcount(std::string_view value, uint64_t* count) {
  // On a wrong size `*count` is left untouched.
  if (value.size() != kRefcountBytes) {
    return rocksdb::Status::Corruption("refcount value is not uint64_le");
  }
  *count = DecodeFixed(value.data(), 8);
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
