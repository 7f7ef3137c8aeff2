#ifndef VANTOREL_SRC_CODEC_SHA256_H_
#define VANTOREL_SRC_CODEC_SHA256_H_

#include <string>
#include <string_view>

#include "rocksdb/status.h"

namespace vantorel::internal {

// Writes the 32 raw bytes of SHA-256(text) to `*digest`. Returns IOError
// when the digest library fails; `*digest` is then untouched.
rocksdb::Status Sha256(std::string_view text, std::string* digest);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CODEC_SHA256_H_
