/*
 * Loads a data file into memory in one read and then decodes it there. Records are not copied out:
 * each is a view into the loaded bytes, found by adding up the lengths in the table before the
 * payloads.
 */
#include "record_file.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace vantorel::bench {

namespace {

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream contents;
  contents << file.rdbuf();
  *out = std::move(contents).str();
  return true;
}

// The data sets are written on the same little-endian machine that reads
// them, so the integers are copied as they are.
template <typename T>
T Load(const std::string& bytes, size_t offset) {
  T value;
  // Copying the bytes works at any offset, where a cast pointer would need an aligned one.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

bool ReadRecords(const std::string& path, size_t limit, Records* out,
                 std::string* error) {
  if (!ReadWholeFile(path, &out->bytes)) {
    *error = "cannot read " + path;
    return false;
  }
  const std::string& bytes = out->bytes;
  if (bytes.size() < sizeof(uint64_t)) {
    *error = path + ": no record count";
    return false;
  }
  const uint64_t count = Load<uint64_t>(bytes, 0);
  // Payloads begin after the count and the length table: for 3 records, at 8 + 3 * 4 = 20.
  size_t payload = sizeof(uint64_t) + count * sizeof(uint32_t);
  if (payload > bytes.size()) {
    *error = path + ": truncated length table";
    return false;
  }
  // A limit above the count is cut to the count.
  const size_t wanted = limit == 0 ? count : std::min<size_t>(limit, count);
  out->items.clear();
  out->items.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    const uint32_t length =
        Load<uint32_t>(bytes, sizeof(uint64_t) + i * sizeof(uint32_t));
    if (payload + length > bytes.size()) {
      *error = path + ": truncated payload";
      return false;
    }
    // The view is valid only while `out->bytes` stays unchanged.
    out->items.emplace_back(bytes.data() + payload, length);
    payload += length;
  }
  return true;
}

bool ReadIndices(const std::string& path, std::vector<uint32_t>* out,
                 std::string* error) {
  out->clear();
  std::string bytes;
  // Returns success with the list already cleared, so a caller cannot tell a missing file from an
  // empty one.
  if (!ReadWholeFile(path, &bytes)) return true;
  if (bytes.size() % sizeof(uint32_t) != 0) {
    *error = path + ": not a u32 array";
    return false;
  }
  out->resize(bytes.size() / sizeof(uint32_t));
  std::memcpy(out->data(), bytes.data(), bytes.size());
  return true;
}

}  // namespace vantorel::bench
