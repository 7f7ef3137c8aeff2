/*
 * Keeps a fixed table of key expiries, split into buckets that each carry a version, and feeds it
 * from transactions. Find returns the version it saw and Forget the one it made; RecordRead and
 * RecordCommit store an expiry only if the bucket still has that version, so a result that arrives
 * late is dropped. StagedExpiries drives the write side: Staged forgets a key and keeps the
 * version, Commit hands it back, and destruction without Commit forgets the keys again.
 */
#include "expiry_cache.h"

#include <functional>

namespace vantorel::internal {

namespace {

constexpr size_t kWays = 8;
constexpr size_t kMutexCount = 64;

// The count stays a power of two, so that count - 1 works as a bit mask, and a multiple of
// kMutexCount. For 1000 entries, 64 buckets hold only 512, so 128 are used, which hold 1024.
size_t BucketsFor(size_t entries) {
  size_t buckets = kMutexCount;
  while (buckets * kWays < entries) buckets *= 2;
  return buckets;
}

}  // namespace

struct ExpiryCache::Bucket {
  // Bumped by every write, so that a read or write recorded late loses.
  uint64_t version = 0;
  uint8_t used = 0;  // bit i set: way i holds an entry
  std::string keys[kWays];
  uint64_t expiries[kWays] = {};

  int WayOf(std::string_view key) const {
    for (size_t way = 0; way < kWays; ++way) {
      if ((used & (1u << way)) != 0 && keys[way] == key) {
        return static_cast<int>(way);
      }
    }
    return -1;
  }
  // The key's way, else a free one, else one chosen by the version.
  size_t WayFor(std::string_view key) const {
    const int found = WayOf(key);
    if (found >= 0) return static_cast<size_t>(found);
    for (size_t way = 0; way < kWays; ++way) {
      if ((used & (1u << way)) == 0) return way;
    }
    // Reads do not move the version, so between two writes every new key read into a full bucket
    // replaces the same way: at version 13, way 5.
    return static_cast<size_t>(version % kWays);
  }
  void Set(std::string_view key, uint64_t expire_at_us) {
    const size_t way = WayFor(key);
    keys[way].assign(key);
    expiries[way] = expire_at_us;
    used |= static_cast<uint8_t>(1u << way);
  }
  void Clear(std::string_view key) {
    const int way = WayOf(key);
    // Only the bit goes; the old key and expiry stay in place, and WayOf skips them because it
    // tests the bit first.
    if (way >= 0) used &= static_cast<uint8_t>(~(1u << way));
  }
};

ExpiryCache::ExpiryCache(size_t entries)
    : bucket_mask_(BucketsFor(entries) - 1),
      mutexes_(new std::mutex[kMutexCount]),
      buckets_(new Bucket[bucket_mask_ + 1]) {}

ExpiryCache::~ExpiryCache() = default;

ExpiryCache::Bucket& ExpiryCache::BucketOf(std::string_view key,
                                           std::mutex** mutex) const {
  const size_t index = std::hash<std::string_view>()(key) & bucket_mask_;
  *mutex = &mutexes_[index % kMutexCount];
  return buckets_[index];
}

void ExpiryCache::Prefetch(std::string_view key) const {
  if (key.size() > kMaxKeyBytes) return;
  std::mutex* mutex = nullptr;
  const char* bucket =
      reinterpret_cast<const char*>(&BucketOf(key, &mutex));
  constexpr size_t kLineBytes = 64;
  for (size_t offset = 0; offset < sizeof(Bucket); offset += kLineBytes) {
    // No lock is needed, since only addresses are computed and no field of the bucket is read.
    __builtin_prefetch(bucket + offset);
  }
}

ExpiryCache::Lookup ExpiryCache::Find(std::string_view key) const {
  Lookup seen;
  if (key.size() > kMaxKeyBytes) return seen;
  std::mutex* mutex = nullptr;
  const Bucket& bucket = BucketOf(key, &mutex);
  std::lock_guard<std::mutex> lock(*mutex);
  // Taken under the same lock as the entry, so that version and expiry belong together.
  seen.version = bucket.version;
  const int way = bucket.WayOf(key);
  if (way >= 0) {
    seen.found = true;
    seen.expire_at_us = bucket.expiries[way];
  }
  return seen;
}

void ExpiryCache::RecordRead(std::string_view key, uint64_t expire_at_us,
                             const Lookup& seen) {
  if (key.size() > kMaxKeyBytes) return;
  std::mutex* mutex = nullptr;
  Bucket& bucket = BucketOf(key, &mutex);
  std::lock_guard<std::mutex> lock(*mutex);
  // A read leaves the version alone: a write staged before it still
  // records its commit over whatever the read saw.
  if (bucket.version == seen.version) bucket.Set(key, expire_at_us);
}

uint64_t ExpiryCache::Forget(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return 0;
  std::mutex* mutex = nullptr;
  Bucket& bucket = BucketOf(key, &mutex);
  std::lock_guard<std::mutex> lock(*mutex);
  bucket.Clear(key);
  return ++bucket.version;
}

void ExpiryCache::RecordCommit(std::string_view key, uint64_t expire_at_us,
                               uint64_t staged_version) {
  if (key.size() > kMaxKeyBytes) return;
  std::mutex* mutex = nullptr;
  Bucket& bucket = BucketOf(key, &mutex);
  std::lock_guard<std::mutex> lock(*mutex);
  // Another write in between may have staged a later expiry of this key.
  if (bucket.version == staged_version) {
    bucket.Set(key, expire_at_us);
  } else {
    bucket.Clear(key);
  }
  // Voids a Find made between staging and commit, which may have led to the old record. If Forget
  // returned 5, such a reader also holds 5 and finds 6 here.
  ++bucket.version;
}

size_t ExpiryCache::Capacity() const { return (bucket_mask_ + 1) * kWays; }

StagedExpiries::~StagedExpiries() {
  // After Commit the list is empty, so this loop touches only changes that were never committed.
  for (const Change& change : changes_) {
    if (change.cache != nullptr) change.cache->Forget(change.key);
  }
}

void StagedExpiries::Staged(ExpiryCache* cache, IndexFloor* floor,
                            std::string_view key, uint64_t expire_at_us) {
  const uint64_t version = cache != nullptr ? cache->Forget(key) : 0;
  changes_.push_back({cache, floor, std::string(key), expire_at_us, version});
}

void StagedExpiries::Commit() {
  // Two changes in one bucket void each other: staged at versions 5 and 6, the first finds 6,
  // clears its key and leaves 7, so the second clears its key too.
  for (const Change& change : changes_) {
    if (change.cache != nullptr) {
      change.cache->RecordCommit(change.key, change.expire_at_us,
                                 change.version);
    }
    if (change.expire_at_us != 0) change.floor->Added(change.expire_at_us);
  }
  changes_.clear();
}

}  // namespace vantorel::internal
