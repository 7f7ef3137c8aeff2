// The state of one store: its options, and while it is open the database
// and what the engine keeps in memory beside it. The Store owns it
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
#include "rocksdb/status.h"
#include "state/expiry_families.h"
#include "state/key_count.h"
#include "storage/storage.h"
#include "util/fork_generation.h"
#include "vantorel/options.h"

namespace vantorel {
class Store;
}  // namespace vantorel

namespace vantorel::internal {

// Block-cache ticker totals at the previous EmitCacheMetrics.
struct CacheTickerMarks {
  uint64_t hits = 0;
  uint64_t misses = 0;
};

// Open sets `database`; Close releases it. Everything else lives as long
// as the Store.
//
// On a database whose SharesWriters() is true, the in-memory hints below
// are off (access_hints disabled, no expiry filter or cache, index floors
// kept at 0, orphans_reclaimed never set), and with SharesTotals() the
// tracked bytes and the key count are the database's shared totals.
struct StoreState {
  explicit StoreState(const Options& store_options)
      : options(store_options),
        access_hints(store_options.block_cache_bytes / kHintShareOfCache),
        opener_generation(ForkGeneration()) {}

  ~StoreState();

  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;

  bool is_open() const { return database != nullptr; }
  // REQUIRES: open.
  bool read_only() const { return database->mode() == OpenMode::kReadOnly; }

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
  std::unique_ptr<Database> database;  // null when closed
  // Per-key expiry: whether its families exist, and the filter and cache
  // beside them.
  ExpiryFamilies expiry_families;
  CacheTickerMarks cache_marks;
  // Value bytes of the objects created since open minus those reclaimed
  // (TrackedBytes reads the total, here or shared).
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
  // Snapshots of live key iterators, released by Close at the latest.
  LiveSnapshots live_snapshots;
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
