// The state of one store: its options, and while it is open the database,
// its column families by role and the tracked byte total. The Store owns it
// and hands it, or the part an operation needs, to the operations.

#ifndef VANTOREL_SRC_STATE_STORE_STATE_H_
#define VANTOREL_SRC_STATE_STORE_STATE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cache/access_hints.h"
#include "cache/index_floor.h"
#include "cache/live_snapshots.h"
#include "codec/format.h"
#include "rocksdb/cache.h"
#include "rocksdb/statistics.h"
#include "rocksdb/status.h"
#include "rocksdb/utilities/transaction_db.h"
#include "state/expiry_families.h"
#include "state/key_count.h"
#include "storage/rocksdb/family_options.h"
#include "storage/rocksdb/writer_claim.h"
#include "util/fork_generation.h"
#include "vantorel/options.h"

namespace vantorel {
class Store;
}  // namespace vantorel

namespace vantorel::internal {

// The database's column families, reachable by role or by ColumnFamily
// index. Not owned; all null while the store is closed.
class Families {
 public:
  rocksdb::ColumnFamilyHandle* operator[](ColumnFamily family) const {
    return handles_[family];
  }
  rocksdb::ColumnFamilyHandle* user_kv() const { return handles_[kUserKv]; }
  rocksdb::ColumnFamilyHandle* object_store() const {
    return handles_[kObjectStore];
  }
  rocksdb::ColumnFamilyHandle* dedup_index() const {
    return handles_[kDedupIndex];
  }
  rocksdb::ColumnFamilyHandle* refcount() const { return handles_[kRefcount]; }
  rocksdb::ColumnFamilyHandle* object_meta() const {
    return handles_[kObjectMeta];
  }
  rocksdb::ColumnFamilyHandle* lru_index() const { return handles_[kLruIndex]; }

  // Every handle, the default family's included, in ColumnFamily order.
  const std::array<rocksdb::ColumnFamilyHandle*, kFamilyCount>& all() const {
    return handles_;
  }
  void Set(ColumnFamily family, rocksdb::ColumnFamilyHandle* handle) {
    handles_[family] = handle;
  }

 private:
  std::array<rocksdb::ColumnFamilyHandle*, kFamilyCount> handles_{};
};

// Block-cache ticker totals at the previous EmitCacheMetrics.
struct CacheTickerMarks {
  uint64_t hits = 0;
  uint64_t misses = 0;
};

// Open sets `db` and `families` (whose handles it then owns); Close
// releases them. Everything else lives as long as the Store.
//
// `db` serves every read. A store open for writing also sets `txn_db`, the
// same database as a TransactionDB, for the writing paths; a read-only store
// holds a secondary instance in `db` and leaves `txn_db` null.
struct StoreState {
  explicit StoreState(const Options& store_options)
      : options(store_options),
        access_hints(store_options.block_cache_bytes / kHintShareOfCache),
        opener_generation(ForkGeneration()) {}

  ~StoreState();

  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;

  bool is_open() const { return db != nullptr; }

  // The handles of every family the store has open, the expiry families
  // included once they exist.
  std::vector<rocksdb::ColumnFamilyHandle*> OpenFamilies() const;

  // InvalidArgument "db is closed" unless the store is open, then
  // CheckOpenerProcess's NotSupported in a child forked from the process
  // that made the store. Every operation that touches the database checks
  // it first.
  rocksdb::Status CheckOpen() const;

  // False in a child made by fork() from the process that made the store:
  // there the database, its files and its locks are the parent's, and
  // nothing of the store may be touched, not even to close it.
  bool InOpenerProcess() const;

  // CheckOpen, then NotSupported "store is open read-only", marked
  // FailureKind::kReadOnly, on a read-only store. Every writing operation
  // checks it before touching anything.
  rocksdb::Status CheckWritable() const;

  // Microseconds since the Unix epoch from options.clock, else the system
  // clock.
  uint64_t WallClockMicros() const;

  const Options options;
  std::unique_ptr<rocksdb::DB> db;           // null when closed
  rocksdb::TransactionDB* txn_db = nullptr;  // null when closed or read-only
  Families families;
  // Per-key expiry's families, null until a key is given an expiry.
  ExpiryFamilies expiry_families;
  // The block cache and the memtables' budget, shared by every family.
  SharedTableMemory table_memory;
  // The database's counters for the cache metrics; null without a sink.
  std::shared_ptr<rocksdb::Statistics> statistics;
  CacheTickerMarks cache_marks;
  // Value bytes of the objects created since open minus those reclaimed.
  std::atomic<uint64_t> tracked_bytes{0};
  // The number of user_kv records, moved by every commit that changes it.
  mutable KeyCount key_count;
  // Where scans of the expiry and LRU indexes may start (index_floor.h).
  mutable IndexFloor expiry_floor;
  mutable IndexFloor lru_floor;
  // Set while a writer runs the size limit for auto_evict.
  std::atomic<bool> auto_evicting{false};
  // With enable_gc, set once eviction has reclaimed every orphan an earlier
  // open left (no write of this one leaves any): later evictions skip the
  // search for them.
  std::atomic<bool> orphans_reclaimed{false};
  // Writes that found the store over its limit, for the evicting writer to
  // see whether one came after its round began.
  std::atomic<uint64_t> size_limit_requests{0};
  // Access times recently read or written, to spare Get a metadata read;
  // they grow with the objects read, to at most a quarter of the block
  // cache's size beside it (64 MiB at the default: every object of a
  // store of a million).
  static constexpr uint64_t kHintShareOfCache = 4;
  mutable AccessHints access_hints;
  // The process that made the store (ForkGeneration()).
  const uint64_t opener_generation;
  // A store open for writing: its directory's claim, released at Close once
  // the database has let go of it.
  WriterClaim writer_claim;
  // Snapshots of live key iterators, released by Close at the latest.
  LiveSnapshots live_snapshots;
  // Read-only stores: the secondary instance's own directory (its info log),
  // removed at Close.
  std::string scratch_dir;
  // Read-only stores: a secondary cannot read at a snapshot, and catching
  // up changes what its reads see. Refresh holds this exclusively, the
  // scans and reads shared (RefreshGuard), so each sees one state
  // throughout.
  mutable std::shared_mutex refresh_mutex;
};

// CheckOpen, then InvalidArgument "<name> is null" for a null `out`.
template <typename T>
rocksdb::Status CheckCall(const StoreState& state, const T* out,
                          const char* name) {
  rocksdb::Status s = state.CheckOpen();
  if (s.ok() && out == nullptr) {
    s = rocksdb::Status::InvalidArgument(std::string(name) + " is null");
  }
  return s;
}

// CheckCall, then CheckWritable: the first checks of a writing operation.
template <typename T>
rocksdb::Status CheckWriteCall(const StoreState& state, const T* out,
                               const char* name) {
  rocksdb::Status s = CheckCall(state, out, name);
  return s.ok() ? state.CheckWritable() : s;
}

// The state behind `store`: for installing a freshly opened database, and
// for the engine's tests and the benchmark floor.
StoreState& StateOf(const Store& store);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STATE_STORE_STATE_H_
