// Normalize takes any bytes in every mode, and its output is canonical:
// normalizing it again changes nothing. Put relies on that for equal content
// to meet at one digest whichever variant arrived first.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/normalize.h"

namespace {

using vantorel::NormalizationMode;
using vantorel::internal::Normalize;

constexpr NormalizationMode kModes[] = {
    NormalizationMode::NONE, NormalizationMode::WHITESPACE,
    NormalizationMode::ASCII, NormalizationMode::UNICODE};

void PrintEscaped(const char* label, std::string_view bytes) {
  std::fprintf(stderr, "%s (%zu bytes): ", label, bytes.size());
  for (unsigned char c : bytes) std::fprintf(stderr, "\\x%02x", c);
  std::fputc('\n', stderr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const NormalizationMode mode : kModes) {
    const std::string once = Normalize(text, mode);
    const std::string twice = Normalize(once, mode);
    const bool unchanged_when_off =
        mode != NormalizationMode::NONE || once == text;
    if (twice != once || !unchanged_when_off) {
      std::fprintf(stderr, "Normalize in mode %d is not canonical\n",
                   static_cast<int>(mode));
      PrintEscaped("once", once);
      PrintEscaped("twice", twice);
      std::abort();
    }
  }
  return 0;
}
