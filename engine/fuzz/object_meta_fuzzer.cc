// ObjectMeta::Deserialize reads whatever bytes object_meta holds: it must
// never fail on data, must decode a well-formed record exactly, and must read
// anything else as a bare digest without timing. Whatever it decoded, the
// record's own encoding then survives a round trip.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/format.h"

namespace {

using vantorel::internal::ObjectMeta;

// Length prefix and three 64-bit numbers around the digest.
constexpr size_t kFixedBytes = 28;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "ObjectMeta property failed: %s\n", what);
  std::abort();
}

bool IsWellFormedRecord(std::string_view bytes) {
  if (bytes.size() < kFixedBytes) return false;
  uint64_t digest_length = 0;
  for (int i = 3; i >= 0; --i) {
    digest_length = (digest_length << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return digest_length + kFixedBytes == bytes.size();
}

bool SameRecord(const ObjectMeta& a, const ObjectMeta& b) {
  return a.digest == b.digest && a.created_at_us == b.created_at_us &&
         a.last_access_us == b.last_access_us && a.size_bytes == b.size_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Require(!ObjectMeta::Deserialize(bytes, nullptr), "null output accepted");

  // Stale fields must all be overwritten.
  ObjectMeta decoded{"stale", 7, 8, 9};
  Require(ObjectMeta::Deserialize(bytes, &decoded), "decoding failed");
  if (IsWellFormedRecord(bytes)) {
    Require(decoded.Serialize() == bytes, "well-formed record changed");
  } else {
    Require(decoded.digest == bytes && !decoded.CarriesTiming(),
            "malformed value not read as a bare digest");
  }

  ObjectMeta again;
  Require(ObjectMeta::Deserialize(decoded.Serialize(), &again) &&
              SameRecord(decoded, again),
          "serialized record did not round-trip");
  return 0;
}
