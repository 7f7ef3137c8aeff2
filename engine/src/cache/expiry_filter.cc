/*
 * Sets and tests up to six hash-chosen bits in one atomic word per key, so an Add or a query
 * touches a single word without a lock, and since bits are never cleared an added key is never
 * missed.
 */
#include "cache/expiry_filter.h"

#include <functional>

namespace vantorel::internal {

namespace {

constexpr int kBitsPerKey = 6;

// The largest power of two that fits: 100 bytes give 8 words, since 16 would need 128.
size_t WordsFor(size_t bytes) {
  size_t words = 1;
  while (words * 2 * sizeof(uint64_t) <= bytes) words *= 2;
  return words;
}

}  // namespace

ExpiryFilter::ExpiryFilter(size_t bytes)
    : word_mask_(WordsFor(bytes) - 1),
      words_(new std::atomic<uint64_t>[word_mask_ + 1]()) {}

ExpiryFilter::Probe ExpiryFilter::ProbeOf(std::string_view key) const {
  const uint64_t hash = std::hash<std::string_view>()(key);
  // The word from the low bits, the six bit positions from the high ones.
  Probe probe{static_cast<size_t>(hash) & word_mask_, 0};
  for (int i = 0; i < kBitsPerKey; ++i) {
    // The shifts run from 58 down to 28 in sixes; positions may coincide, leaving fewer bits set.
    probe.bits |= uint64_t{1} << ((hash >> (64 - 6 * (i + 1))) & 63);
  }
  return probe;
}

void ExpiryFilter::Add(std::string_view key) {
  const Probe probe = ProbeOf(key);
  words_[probe.word].fetch_or(probe.bits, std::memory_order_release);
}

void ExpiryFilter::Prefetch(std::string_view key) const {
  __builtin_prefetch(&words_[ProbeOf(key).word]);
}

bool ExpiryFilter::MayHaveExpiry(std::string_view key) const {
  const Probe probe = ProbeOf(key);
  return (words_[probe.word].load(std::memory_order_acquire) & probe.bits) ==
         probe.bits;
}

}  // namespace vantorel::internal
