#include "cache/access_hints.h"

#include <cstring>

#include "codec/format.h"

namespace vantorel::internal {

namespace {

// Eight ways per bucket: buckets fill up only near half load, which is
// where a shard grows.
constexpr size_t kWays = 8;
// 64 shards x 128 buckets x 8 ways: the 65,536 entries a store starts with.
constexpr size_t kStartBuckets = 128;
constexpr uint8_t kFullBucket = 0xff;

}  // namespace

struct AccessHints::Bucket {
  // Bumped by every change, so that a read recorded late loses to a write.
  uint64_t version = 0;
  uint8_t used = 0;  // bit i set: way i holds an entry
  char ids[kWays][kObjectIdBytes] = {};
  uint64_t times[kWays] = {};

  int WayOf(std::string_view object_id) const {
    for (size_t way = 0; way < kWays; ++way) {
      if ((used & (1u << way)) != 0 &&
          std::memcmp(ids[way], object_id.data(), kObjectIdBytes) == 0) {
        return static_cast<int>(way);
      }
    }
    return -1;
  }
  // The way for a new entry: a free one, else one chosen by the version.
  size_t FreeWay() const {
    for (size_t way = 0; way < kWays; ++way) {
      if ((used & (1u << way)) == 0) return way;
    }
    return static_cast<size_t>(version % kWays);
  }
  void Set(size_t way, std::string_view object_id, uint64_t time_us) {
    std::memcpy(ids[way], object_id.data(), kObjectIdBytes);
    times[way] = time_us;
    used |= static_cast<uint8_t>(1u << way);
  }
  void Clear(size_t way) { used &= static_cast<uint8_t>(~(1u << way)); }
};

const size_t AccessHints::kEntryBytes = sizeof(AccessHints::Bucket) / kWays;

struct AccessHints::Shard {
  std::mutex mutex;
  std::vector<Bucket> buckets = std::vector<Bucket>(kStartBuckets);
  size_t max_buckets = kStartBuckets;
  // Bumped when the shard grows: every bucket's version starts over.
  uint64_t generation = 0;

  Bucket& BucketOf(uint64_t bits) {
    return buckets[bits & (buckets.size() - 1)];
  }

  // Records the entry. A new entry for a full bucket grows the shard, or
  // at its bound replaces one of the bucket's entries.
  void Insert(uint64_t bits, std::string_view object_id, uint64_t time_us) {
    int way = BucketOf(bits).WayOf(object_id);
    while (way < 0 && BucketOf(bits).used == kFullBucket && Grow()) {
    }
    Bucket& bucket = BucketOf(bits);
    if (way < 0) way = static_cast<int>(bucket.FreeWay());
    bucket.Set(static_cast<size_t>(way), object_id, time_us);
    ++bucket.version;
  }

  // Doubles the buckets unless that would pass the bound; false then.
  // Splitting a bucket by one more bit sends its entries to two buckets:
  // none is dropped.
  bool Grow() {
    if (buckets.size() * 2 > max_buckets) return false;
    std::vector<Bucket> grown(buckets.size() * 2);
    for (const Bucket& bucket : buckets) {
      for (size_t way = 0; way < kWays; ++way) {
        if ((bucket.used & (1u << way)) == 0) continue;
        const std::string_view id(bucket.ids[way], kObjectIdBytes);
        Bucket& target = grown[BucketBits(id) & (grown.size() - 1)];
        target.Set(target.FreeWay(), id, bucket.times[way]);
      }
    }
    buckets.swap(grown);
    ++generation;
    return true;
  }

  static uint64_t BucketBits(std::string_view object_id) {
    // Object ids are random bytes: their first eight are hash enough; the
    // low bits chose the shard.
    uint64_t bits = 0;
    std::memcpy(&bits, object_id.data(), sizeof(bits));
    return bits / kShardCount;
  }
};

AccessHints::AccessHints(uint64_t max_bytes)
    : shards_(new Shard[kShardCount]) {
  size_t max_buckets = kStartBuckets;
  while ((max_buckets * 2) * sizeof(Bucket) * kShardCount <= max_bytes) {
    max_buckets *= 2;
  }
  for (size_t i = 0; i < kShardCount; ++i) shards_[i].max_buckets = max_buckets;
}

AccessHints::~AccessHints() = default;

AccessHints::Shard& AccessHints::ShardOf(std::string_view object_id,
                                         uint64_t* bucket_bits) const {
  uint64_t bits = 0;
  std::memcpy(&bits, object_id.data(), sizeof(bits));
  *bucket_bits = Shard::BucketBits(object_id);
  return shards_[bits % kShardCount];
}

AccessHints::Lookup AccessHints::Find(std::string_view object_id) const {
  Lookup seen;
  if (!enabled_ || object_id.size() != kObjectIdBytes) return seen;
  uint64_t bits = 0;
  Shard& shard = ShardOf(object_id, &bits);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const Bucket& bucket = shard.BucketOf(bits);
  seen.version = bucket.version;
  seen.generation = shard.generation;
  const int way = bucket.WayOf(object_id);
  if (way >= 0) {
    seen.found = true;
    seen.last_access_us = bucket.times[way];
  }
  return seen;
}

void AccessHints::RecordRead(std::string_view object_id,
                             uint64_t last_access_us, const Lookup& seen) {
  if (!enabled_ || object_id.size() != kObjectIdBytes) return;
  uint64_t bits = 0;
  Shard& shard = ShardOf(object_id, &bits);
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (shard.generation != seen.generation ||
      shard.BucketOf(bits).version != seen.version) {
    return;
  }
  shard.Insert(bits, object_id, last_access_us);
}

void AccessHints::RecordWrite(std::string_view object_id, uint64_t old_us,
                              uint64_t new_us) {
  if (!enabled_ || object_id.size() != kObjectIdBytes) return;
  uint64_t bits = 0;
  Shard& shard = ShardOf(object_id, &bits);
  std::lock_guard<std::mutex> lock(shard.mutex);
  Bucket& bucket = shard.BucketOf(bits);
  const int way = bucket.WayOf(object_id);
  if (way >= 0 && bucket.times[way] == old_us) {
    shard.Insert(bits, object_id, new_us);
    return;
  }
  if (way >= 0) {
    // Another update committed in between: no time is known for certain.
    bucket.Clear(static_cast<size_t>(way));
  }
  // Voids a read of the old time that may be on its way to this bucket.
  ++bucket.version;
}

void AccessHints::Forget(std::string_view object_id) {
  if (!enabled_ || object_id.size() != kObjectIdBytes) return;
  uint64_t bits = 0;
  Shard& shard = ShardOf(object_id, &bits);
  std::lock_guard<std::mutex> lock(shard.mutex);
  Bucket& bucket = shard.BucketOf(bits);
  const int way = bucket.WayOf(object_id);
  if (way < 0) return;
  bucket.Clear(static_cast<size_t>(way));
  ++bucket.version;
}

size_t AccessHints::Capacity() const {
  size_t capacity = 0;
  for (size_t i = 0; i < kShardCount; ++i) {
    std::lock_guard<std::mutex> lock(shards_[i].mutex);
    capacity += shards_[i].buckets.size() * kWays;
  }
  return capacity;
}

}  // namespace vantorel::internal
