/*
 * Hashes values for deduplication, normalizing them first where a mode asks for it. ContentDigest
 * follows the options, size limit included, while the other two functions also go through
 * kEveryMode without a limit, since a stored value may have been written under other options. Each
 * passes a hashing failure straight back.
 */
#include "codec/content_digest.h"

#include <algorithm>

#include "codec/normalize.h"
#include "codec/sha256.h"

namespace vantorel::internal {

namespace {

// A mode absent from this list would be missed by both loops over modes.
constexpr NormalizationMode kEveryMode[] = {
    NormalizationMode::NONE, NormalizationMode::WHITESPACE,
    NormalizationMode::ASCII, NormalizationMode::UNICODE};

// The digest of `value` under `mode`, with no size limit.
rocksdb::Status DigestUnder(NormalizationMode mode, std::string_view value,
                            std::string* digest) {
  return mode == NormalizationMode::NONE
             ? Sha256(value, digest)
             : Sha256(Normalize(value, mode), digest);
}

}  // namespace

rocksdb::Status ContentDigest(const Options& options, std::string_view value,
                              std::string* digest,
                              const OperationTrace* trace) {
  // Taken before normalization, so sha256_us spans both steps while normalize_us times the first
  // alone.
  const uint64_t start_us = MonotonicMicros();
  // A limit of 0 means none, and a value of exactly the limit is still normalized.
  const bool normalize =
      options.normalization_mode != NormalizationMode::NONE &&
      (options.normalization_max_bytes == 0 ||
       value.size() <= options.normalization_max_bytes);
  std::string normalized;
  if (normalize) {
    const uint64_t normalize_start_us = MonotonicMicros();
    normalized = Normalize(value, options.normalization_mode);
    if (trace != nullptr) {
      trace->metrics().RecordSince("vantorel.put.normalize_us",
                                   normalize_start_us);
      trace->SetAttribute("normalized_bytes",
                          static_cast<int64_t>(normalized.size()));
    }
  }
  // Both arms become a string_view, so an unnormalized value is not copied here.
  rocksdb::Status s = Sha256(normalize ? normalized : value, digest);
  if (trace != nullptr) {
    trace->metrics().RecordSince("vantorel.put.sha256_us", start_us);
  }
  return s;
}

rocksdb::Status MatchesSomeMode(const Options& options, std::string_view value,
                                std::string_view digest, bool* matches) {
  *matches = false;
  std::string computed;
  rocksdb::Status s = ContentDigest(options, value, &computed);
  // A failure and a match both end here; only the match sets the flag.
  if (!s.ok() || computed == digest) {
    *matches = s.ok();
    return s;
  }
  // Finds a value stored under another mode or limit, such as one above the present limit that was
  // normalized when written.
  for (NormalizationMode mode : kEveryMode) {
    s = DigestUnder(mode, value, &computed);
    if (!s.ok()) return s;
    if (computed == digest) {
      *matches = true;
      return s;
    }
  }
  return s;
}

rocksdb::Status DigestsUnderEveryMode(std::string_view value,
                                      std::vector<std::string>* digests) {
  digests->clear();
  std::string computed;
  for (NormalizationMode mode : kEveryMode) {
    rocksdb::Status s = DigestUnder(mode, value, &computed);
    if (!s.ok()) return s;
    // Modes that leave the text unchanged yield equal digests, so the list may hold one entry
    // instead of four.
    if (std::find(digests->begin(), digests->end(), computed) ==
        digests->end()) {
      digests->push_back(computed);
    }
  }
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
