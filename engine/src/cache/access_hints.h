// A bounded in-memory record of the access times this process has read from
// or written to object metadata, so that a Get can skip the metadata read
// while the update interval has not passed.

#ifndef VANTOREL_SRC_CACHE_ACCESS_HINTS_H_
#define VANTOREL_SRC_CACHE_ACCESS_HINTS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vantorel::internal {

// A table of (object id -> last_access_us) entries in buckets of eight that
// grows with the objects it records, up to a memory bound given at
// construction: a new entry for a full bucket doubles its shard's buckets,
// or at the bound replaces an entry of the bucket. An entry always equals the
// object's committed metadata time: a read is recorded only if its bucket
// did not change since the lookup that preceded the read, and a committed
// update only over the exact time it replaced; anything else drops the
// entry. A missing entry just means "read the metadata".
// Thread-safe: the table is split into shards by object id, each with its
// own mutex, and each shard grows on its own.
class AccessHints {
 public:
  // What Find saw: the recorded time, if any, and the state of the
  // object's bucket, to be handed back to RecordRead.
  struct Lookup {
    bool found = false;
    uint64_t last_access_us = 0;
    uint64_t version = 0;
    uint64_t generation = 0;
  };

  // Bytes of one entry, for sizing the bound.
  static const size_t kEntryBytes;

  // Starts at 65,536 entries and grows while its entries stay within
  // `max_bytes` (never below the starting size).
  explicit AccessHints(uint64_t max_bytes);
  ~AccessHints();

  AccessHints(const AccessHints&) = delete;
  AccessHints& operator=(const AccessHints&) = delete;

  Lookup Find(std::string_view object_id) const;

  // Records `last_access_us` as read from the metadata after `seen`, unless
  // the bucket changed in between.
  void RecordRead(std::string_view object_id, uint64_t last_access_us,
                  const Lookup& seen);

  // After a committed update of the object's time from `old_us` to `new_us`.
  void RecordWrite(std::string_view object_id, uint64_t old_us,
                   uint64_t new_us);

  // Drops the object's entry, if any.
  void Forget(std::string_view object_id);

  // Entries the table can hold now; for tests.
  size_t Capacity() const;

  // Off: Find never finds and nothing is recorded (for tests comparing a
  // store with and without hints).
  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }

 private:
  struct Bucket;
  struct Shard;
  static constexpr size_t kShardCount = 64;

  // The shard of an object id, and the bits left to choose its bucket.
  Shard& ShardOf(std::string_view object_id, uint64_t* bucket_bits) const;

  bool enabled_ = true;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CACHE_ACCESS_HINTS_H_
