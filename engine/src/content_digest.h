// The digest under which a value's content is deduplicated.

#ifndef VANTOREL_SRC_CONTENT_DIGEST_H_
#define VANTOREL_SRC_CONTENT_DIGEST_H_

#include <string>
#include <string_view>

#include "rocksdb/status.h"
#include "telemetry.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// SHA-256 of `value`, or of its normalized text when options set a
// normalization mode and the value is within normalization_max_bytes.
// With a `trace`, records "vantorel.put.normalize_us" and
// "vantorel.put.sha256_us" and the span attribute "normalized_bytes".
rocksdb::Status ContentDigest(const Options& options, std::string_view value,
                              std::string* digest,
                              const OperationTrace* trace = nullptr);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CONTENT_DIGEST_H_
