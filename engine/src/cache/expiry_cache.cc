/*
 * Holds recent key expiries in hashed buckets of eight ways and uses a stamp per bucket to reject
 * anything a concurrent write could have made stale. A reader calls Find, reads the record on a
 * miss and offers it to RecordRead, which accepts it only under the same stamp. A writer brackets
 * its transaction with BeginWrite and EndWrite, and StagedExpiries pairs these calls for a whole
 * transaction. Entries and stamps change only under the bucket's mutex, so they move together.
 */
#include "cache/expiry_cache.h"

#include <functional>

namespace vantorel::internal {

namespace {

constexpr size_t kWays = 8;
constexpr size_t kMutexCount = 64;

// A stamp: writes begun and ended above kWritingBits, writes under way
// below (a bucket never has 2^24 of them: a batch would need that many
// keys in it, over a billion in all).
constexpr int kWritingBits = 24;
constexpr uint64_t kWritingMask = (uint64_t{1} << kWritingBits) - 1;
constexpr uint64_t kEdgeUnit = uint64_t{1} << kWritingBits;

// Doubles from 64 so that the count is a power of two, which the index mask needs, and each mutex
// guards at least one bucket: 1000 entries give 128 buckets, as 64 * 8 = 512 is too few and 128 *
// 8 = 1024 is enough.
size_t BucketsFor(size_t entries) {
  size_t buckets = kMutexCount;
  while (buckets * kWays < entries) buckets *= 2;
  return buckets;
}

}  // namespace

bool ExpiryCache::Lookup::settled() const {
  return (stamp & kWritingMask) == 0;
}

struct ExpiryCache::Bucket {
  uint8_t used = 0;  // bit i set: way i holds an entry
  std::string keys[kWays];
  uint64_t expiries[kWays] = {};

  int WayOf(std::string_view key) const {
    for (size_t way = 0; way < kWays; ++way) {
      // The bit is tested first because Clear leaves the old key string in its way.
      if ((used & (1u << way)) != 0 && keys[way] == key) {
        return static_cast<int>(way);
      }
    }
    return -1;
  }
  // The key's way, else a free one, else one chosen by the stamp.
  size_t WayFor(std::string_view key, uint64_t stamp) const {
    const int found = WayOf(key);
    if (found >= 0) return static_cast<size_t>(found);
    for (size_t way = 0; way < kWays; ++way) {
      if ((used & (1u << way)) == 0) return way;
    }
    // The count above the low 24 bits picks the entry to evict: a count of 10 gives way 2, and the
    // choice moves only as writes begin or end.
    return static_cast<size_t>((stamp >> kWritingBits) % kWays);
  }
  void Set(std::string_view key, uint64_t expire_at_us, uint64_t stamp) {
    const size_t way = WayFor(key, stamp);
    keys[way].assign(key);
    expiries[way] = expire_at_us;
    used |= static_cast<uint8_t>(1u << way);
  }
  void Clear(std::string_view key) {
    const int way = WayOf(key);
    if (way >= 0) used &= static_cast<uint8_t>(~(1u << way));
  }
};

// bucket_mask_ is declared first in the class, so it is set before the arrays sized from it.
ExpiryCache::ExpiryCache(size_t entries)
    : bucket_mask_(BucketsFor(entries) - 1),
      mutexes_(new std::mutex[kMutexCount]),
      buckets_(new Bucket[bucket_mask_ + 1]),
      stamps_(new std::atomic<uint64_t>[bucket_mask_ + 1]) {
  for (size_t i = 0; i <= bucket_mask_; ++i) {
    stamps_[i].store(0, std::memory_order_relaxed);
  }
}

// Defined here, where Bucket is a complete type, as deleting the bucket array requires.
ExpiryCache::~ExpiryCache() = default;

size_t ExpiryCache::BucketOf(std::string_view key, std::mutex** mutex) const {
  const size_t index = std::hash<std::string_view>()(key) & bucket_mask_;
  *mutex = &mutexes_[index % kMutexCount];
  return index;
}

void ExpiryCache::Prefetch(std::string_view key) const {
  std::mutex* mutex = nullptr;
  const size_t index = BucketOf(key, &mutex);
  __builtin_prefetch(&stamps_[index]);
  if (key.size() > kMaxKeyBytes) return;
  const char* bucket = reinterpret_cast<const char*>(&buckets_[index]);
  constexpr size_t kLineBytes = 64;
  for (size_t offset = 0; offset < sizeof(Bucket); offset += kLineBytes) {
    __builtin_prefetch(bucket + offset);
  }
}

uint64_t ExpiryCache::Stamp(std::string_view key) const {
  std::mutex* mutex = nullptr;
  // Acquire: a reader that sees a write's end sees what it committed.
  return stamps_[BucketOf(key, &mutex)].load(std::memory_order_acquire);
}

ExpiryCache::Lookup ExpiryCache::Find(std::string_view key) const {
  Lookup seen;
  std::mutex* mutex = nullptr;
  const size_t index = BucketOf(key, &mutex);
  std::lock_guard<std::mutex> lock(*mutex);
  // Relaxed is enough, as the stamp changes only under this mutex, which also makes the stamp and
  // the entry one consistent view.
  seen.stamp = stamps_[index].load(std::memory_order_relaxed);
  if (key.size() > kMaxKeyBytes) return seen;
  const Bucket& bucket = buckets_[index];
  const int way = bucket.WayOf(key);
  if (way >= 0) {
    seen.found = true;
    seen.expire_at_us = bucket.expiries[way];
  }
  return seen;
}

bool ExpiryCache::RecordRead(std::string_view key, uint64_t expire_at_us,
                             const Lookup& seen) {
  std::mutex* mutex = nullptr;
  const size_t index = BucketOf(key, &mutex);
  std::lock_guard<std::mutex> lock(*mutex);
  // A read leaves the stamp alone: a write begun before it still records
  // its commit over whatever the read saw.
  if (stamps_[index].load(std::memory_order_relaxed) != seen.stamp) {
    return false;
  }
  if (key.size() <= kMaxKeyBytes) {
    buckets_[index].Set(key, expire_at_us, seen.stamp);
  }
  return true;
}

uint64_t ExpiryCache::BeginWrite(std::string_view key) {
  std::mutex* mutex = nullptr;
  const size_t index = BucketOf(key, &mutex);
  std::lock_guard<std::mutex> lock(*mutex);
  if (key.size() <= kMaxKeyBytes) buckets_[index].Clear(key);
  // Adds one edge and one write under way: from 0 the stamp becomes 2^24 + 1, and the matching
  // EndWrite adds 2^24 - 1, giving 2^25, whose low bits are 0 again.
  const uint64_t stamp =
      stamps_[index].load(std::memory_order_relaxed) + kEdgeUnit + 1;
  stamps_[index].store(stamp, std::memory_order_release);
  return stamp;
}

void ExpiryCache::EndWrite(std::string_view key, uint64_t begun_stamp,
                           bool committed, uint64_t expire_at_us) {
  std::mutex* mutex = nullptr;
  const size_t index = BucketOf(key, &mutex);
  std::lock_guard<std::mutex> lock(*mutex);
  const uint64_t stamp = stamps_[index].load(std::memory_order_relaxed);
  if (key.size() <= kMaxKeyBytes) {
    // Another write in between may have staged a later expiry of this key.
    if (committed && stamp == begun_stamp) {
      buckets_[index].Set(key, expire_at_us, stamp);
    } else {
      buckets_[index].Clear(key);
    }
  }
  // Done for long keys and uncommitted writes too, or the bucket would count a write under way for
  // good.
  stamps_[index].store(stamp + kEdgeUnit - 1, std::memory_order_release);
}

size_t ExpiryCache::Capacity() const { return (bucket_mask_ + 1) * kWays; }

// Commit empties the list, so this ends only writes that were never committed.
StagedExpiries::~StagedExpiries() {
  for (const Change& change : changes_) {
    if (change.cache != nullptr) {
      change.cache->EndWrite(change.key, change.begun_stamp, false, 0);
    }
  }
}

void StagedExpiries::Staged(ExpiryCache* cache, IndexFloor* floor,
                            std::string_view key, uint64_t expire_at_us) {
  const uint64_t stamp = cache != nullptr ? cache->BeginWrite(key) : 0;
  changes_.push_back({cache, floor, std::string(key), expire_at_us, stamp});
}

void StagedExpiries::Commit() {
  // Two changes in one bucket void each other: begun at (1 edge, 1 under way) and (2, 2), the
  // first end finds (2, 2) and clears its key, leaving (3, 1), which the second finds and clears
  // its own.
  for (const Change& change : changes_) {
    if (change.cache != nullptr) {
      change.cache->EndWrite(change.key, change.begun_stamp, true,
                             change.expire_at_us);
    }
    if (change.expire_at_us != 0) change.floor->Added(change.expire_at_us);
  }
  // Emptied so that the destructor does not end the same writes twice and upset the low count.
  changes_.clear();
}

}  // namespace vantorel::internal
