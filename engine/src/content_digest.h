// The digest under which a value is deduplicated: Put and Write store
// objects under it and Verify recomputes it.

#ifndef VANTOREL_SRC_CONTENT_DIGEST_H_
#define VANTOREL_SRC_CONTENT_DIGEST_H_

#include <string>
#include <string_view>

#include "rocksdb/status.h"
#include "telemetry.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// SHA-256 of `value`, or of its normalized text when options select a
// normalization mode and the value is within normalization_max_bytes.
// With a `trace`, reports "vantorel.put.normalize_us",
// "vantorel.put.sha256_us" and the span attribute "normalized_bytes"; null
// reports nothing. Returns the hashing failure (IOError); `*digest` is then
// untouched. Thread-safe.
rocksdb::Status ContentDigest(const Options& options, std::string_view value,
                              std::string* digest,
                              const OperationTrace* trace = nullptr);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CONTENT_DIGEST_H_
