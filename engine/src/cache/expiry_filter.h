// Which keys may carry an expiry, kept in memory by a store open for
// writing, so that reading a key that never had one costs no second lookup.

#ifndef VANTOREL_SRC_CACHE_EXPIRY_FILTER_H_
#define VANTOREL_SRC_CACHE_EXPIRY_FILTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vantorel::internal {

// A Bloom filter over keys, one 64-bit word per key (six bits in it), that
// only ever gains keys: a key added answers MayHaveExpiry true for good; a
// key never added answers false but for a few false positives, more as the
// filter fills (about 0.4 % at one key per 16 bits, 3.6 % at one per 8).
// Add and MayHaveExpiry are thread-safe and lock-free.
class ExpiryFilter {
 public:
  // A filter of `bytes` rounded down to a power of two, at least 8.
  explicit ExpiryFilter(size_t bytes);

  ExpiryFilter(const ExpiryFilter&) = delete;
  ExpiryFilter& operator=(const ExpiryFilter&) = delete;

  void Add(std::string_view key);
  bool MayHaveExpiry(std::string_view key) const;
  // Starts loading the memory MayHaveExpiry(key) reads.
  void Prefetch(std::string_view key) const;

 private:
  struct Probe {
    size_t word;
    uint64_t bits;
  };
  Probe ProbeOf(std::string_view key) const;

  const size_t word_mask_;
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CACHE_EXPIRY_FILTER_H_
