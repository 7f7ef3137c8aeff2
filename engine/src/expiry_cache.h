// The expiries of keys recently written or read, kept in memory by a store
// open for writing, so that a Get of a key with an expiry finds it here
// instead of reading a second record.

#ifndef VANTOREL_SRC_EXPIRY_CACHE_H_
#define VANTOREL_SRC_EXPIRY_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "index_floor.h"

namespace vantorel::internal {

// A bounded table of key -> expiry (0 = none) entries in buckets of eight.
// An entry equals the key's committed expiry record, except while a write of
// that record is between its commit and its RecordCommit (a Get then
// overlaps the write and may see either expiry):
// - a write forgets the key when it stages the record (Forget) and, once
//   its transaction ends, records what it committed if no other change
//   reached the key's bucket since (RecordCommit), else forgets it again;
// - a read is recorded only if no write reached the bucket since the Find
//   that preceded it (RecordRead).
// Keys longer than kMaxKeyBytes are never held. A full bucket gives up one
// of its entries. Thread-safe: buckets are guarded by one of 64 mutexes.
class ExpiryCache {
 public:
  // What Find saw, to be handed back to RecordRead.
  struct Lookup {
    bool found = false;
    uint64_t expire_at_us = 0;
    uint64_t version = 0;
  };

  static constexpr size_t kMaxKeyBytes = 64;

  // Room for at least `entries` entries (rounded up to whole buckets).
  explicit ExpiryCache(size_t entries);
  ~ExpiryCache();

  ExpiryCache(const ExpiryCache&) = delete;
  ExpiryCache& operator=(const ExpiryCache&) = delete;

  Lookup Find(std::string_view key) const;

  // Starts loading the memory Find(key) reads.
  void Prefetch(std::string_view key) const;

  // Records `expire_at_us`, read from the committed record after `seen`.
  void RecordRead(std::string_view key, uint64_t expire_at_us,
                  const Lookup& seen);

  // Drops the key's entry and voids reads and writes on their way to its
  // bucket; returns the bucket's version, for RecordCommit.
  uint64_t Forget(std::string_view key);

  // The write that called Forget (which returned `staged_version`)
  // committed `expire_at_us`.
  void RecordCommit(std::string_view key, uint64_t expire_at_us,
                    uint64_t staged_version);

  // Entries the table can hold; for tests.
  size_t Capacity() const;

 private:
  struct Bucket;

  // The key's bucket, and in `*mutex` the one that guards it.
  Bucket& BucketOf(std::string_view key, std::mutex** mutex) const;

  size_t bucket_mask_;
  std::unique_ptr<std::mutex[]> mutexes_;
  std::unique_ptr<Bucket[]> buckets_;
};

// The expiry changes one transaction attempt stages, handed on to the
// store's ExpiryCache: each key is forgotten when staged, recorded with its
// new expiry by Commit, and forgotten again when this goes out of scope
// uncommitted. Commit also hands each new index entry's time to the index's
// floor. Keep it alive until the attempt's transaction has ended.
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
    uint64_t version;
  };
  std::vector<Change> changes_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_EXPIRY_CACHE_H_
