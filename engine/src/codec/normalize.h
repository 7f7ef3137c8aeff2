// Canonical text under which Put hashes a value, so that values differing
// only in spacing, letter case or a few compatibility characters share one
// object. Works on raw bytes with fixed tables; malformed UTF-8 is copied,
// never rejected or repaired.

#ifndef VANTOREL_SRC_CODEC_NORMALIZE_H_
#define VANTOREL_SRC_CODEC_NORMALIZE_H_

#include <string>
#include <string_view>

#include "vantorel/options.h"

namespace vantorel::internal {

// Pure; safe from any thread.
std::string Normalize(std::string_view text, NormalizationMode mode);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CODEC_NORMALIZE_H_
