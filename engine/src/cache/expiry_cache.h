// The expiries of keys recently written or read, kept in memory by a store
// open for writing, so that a Get of a key with an expiry finds it here
// instead of reading a second record.

#ifndef VANTOREL_SRC_CACHE_EXPIRY_CACHE_H_
#define VANTOREL_SRC_CACHE_EXPIRY_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/index_floor.h"

namespace vantorel::internal {

// A bounded table of key -> expiry (0 = none) entries in buckets of eight,
// each bucket with a stamp that counts the writes of its keys' expiry
// records, begun and ended, and tells whether any is under way:
// - a write begins before it stages a key's record (BeginWrite: the key's
//   entry goes) and ends once its transaction has ended (EndWrite: it
//   records what it committed if no other write began or ended in the
//   bucket meanwhile, else the entry goes again);
// - a read is recorded only if the stamp has not moved since the Find that
//   preceded it (RecordRead).
// While no write of a bucket is under way, each of its entries equals its
// key's committed record; while one is, an entry may be the record before
// the write's commit. A reader pairs an expiry with the other records of
// the key it read after taking the stamp (Stamp, lock-free): an entry found
// by a settled Find whose stamp is still the one taken, or a record read
// after such a Find and confirmed by RecordRead, was the key's expiry at
// every moment since the stamp was taken.
// Keys longer than kMaxKeyBytes are never held, but their writes move the
// stamp all the same. A full bucket gives up one of its entries.
// Thread-safe: buckets are guarded by one of 64 mutexes; Stamp takes none.
class ExpiryCache {
 public:
  // What Find saw, to be handed back to RecordRead.
  struct Lookup {
    bool found = false;
    uint64_t expire_at_us = 0;
    uint64_t stamp = 0;

    // No write of the bucket was under way: a found entry is the record.
    bool settled() const;
  };

  static constexpr size_t kMaxKeyBytes = 64;

  // Room for at least `entries` entries (rounded up to whole buckets).
  explicit ExpiryCache(size_t entries);
  ~ExpiryCache();

  ExpiryCache(const ExpiryCache&) = delete;
  ExpiryCache& operator=(const ExpiryCache&) = delete;

  Lookup Find(std::string_view key) const;

  // The stamp of the key's bucket now, read without its lock, for a Find or
  // RecordRead to be compared with later.
  uint64_t Stamp(std::string_view key) const;

  // Starts loading the memory Find(key) reads.
  void Prefetch(std::string_view key) const;

  // Records `expire_at_us`, read from the committed record after `seen`;
  // returns whether the bucket's stamp was still seen.stamp (the read was
  // recorded, or for a key too long to hold would have been).
  bool RecordRead(std::string_view key, uint64_t expire_at_us,
                  const Lookup& seen);

  // A write of the key's record begins: drops the key's entry and voids
  // reads and writes on their way to its bucket; returns the bucket's
  // stamp, for EndWrite.
  uint64_t BeginWrite(std::string_view key);

  // The write that BeginWrite (which returned `begun_stamp`) began has
  // ended, having committed `expire_at_us` when `committed`.
  void EndWrite(std::string_view key, uint64_t begun_stamp, bool committed,
                uint64_t expire_at_us);

  // Entries the table can hold; for tests.
  size_t Capacity() const;

 private:
  struct Bucket;

  // The index of the key's bucket, and in `*mutex` the one that guards it.
  size_t BucketOf(std::string_view key, std::mutex** mutex) const;

  size_t bucket_mask_;
  std::unique_ptr<std::mutex[]> mutexes_;
  std::unique_ptr<Bucket[]> buckets_;
  // Apart from the buckets, so that those of many buckets share a line:
  // Stamp, taken before anything else of a read is known, mostly hits.
  std::unique_ptr<std::atomic<uint64_t>[]> stamps_;
};

// The expiry changes one transaction attempt stages, handed on to the
// store's ExpiryCache: each key's write begins when staged and ends with
// its new expiry at Commit, or uncommitted when this goes out of scope.
// Commit also hands each new index entry's time to the index's floor.
// Keep it alive until the attempt's transaction has ended.
class StagedExpiries {
 public:
  StagedExpiries() = default;
  ~StagedExpiries();

  StagedExpiries(const StagedExpiries&) = delete;
  StagedExpiries& operator=(const StagedExpiries&) = delete;

  // The expiry of `key` is being changed to `expire_at_us` in `cache` (none
  // on a read-only store) and in the expiry index whose floor is `floor`.
  void Staged(ExpiryCache* cache, IndexFloor* floor, std::string_view key,
              uint64_t expire_at_us);

  // The transaction committed.
  void Commit();

 private:
  struct Change {
    ExpiryCache* cache;
    IndexFloor* floor;
    std::string key;
    uint64_t expire_at_us;
    uint64_t begun_stamp;
  };
  std::vector<Change> changes_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CACHE_EXPIRY_CACHE_H_
