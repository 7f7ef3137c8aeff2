// The digest under which a value is deduplicated: Put and Write store
// objects under it and Verify checks it.

#ifndef VANTOREL_SRC_CODEC_CONTENT_DIGEST_H_
#define VANTOREL_SRC_CODEC_CONTENT_DIGEST_H_

#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/status.h"
#include "util/telemetry.h"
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

// Sets `*matches` when `digest` is the digest of `value` under some
// normalization mode, NONE included, with no size limit: stores written
// under different modes (and size limits) share one digest space, so a
// value's digest depends on the options of the Put that stored it, which no
// record keeps. The mode of `options` is tried first. Returns the hashing
// failure (IOError). Thread-safe.
rocksdb::Status MatchesSomeMode(const Options& options, std::string_view value,
                                std::string_view digest, bool* matches);

// Every digest `value` may have been stored under, whatever the options of
// the Put that stored it: its digest under each normalization mode with no
// size limit (a value beyond a limit is hashed as under NONE), each once.
// Returns the hashing failure (IOError). Thread-safe.
rocksdb::Status DigestsUnderEveryMode(std::string_view value,
                                      std::vector<std::string>* digests);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CODEC_CONTENT_DIGEST_H_
