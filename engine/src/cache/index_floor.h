// A lower bound on the times of the live entries of a time-ordered index
// (expiry_index, lru_index), kept in memory by a store open for writing, so
// that a scan from the index's oldest end starts past the tombstones its
// removals left there, instead of stepping over every one of them until a
// compaction drops them.
//
// Why the bound stays true with concurrent writers. Only a scan raises it,
// and only to the first entry that scan left in the index (at most to its
// own clock reading + 1), having seen the index from the bound up. An entry
// the scan could not see was committed after the scan's first iterator was
// opened; its writer calls Added after the commit, which lowers the bound to
// the entry and, when the entry is not after the latest scan's clock reading,
// bars every scan under way from raising it. An entry after that reading is
// above any bound a scan sets. A scan publishes its reading before opening
// its iterator and a writer reads it after its commit, each behind a full
// fence, so one of the two always sees the other: the writer the reading, or
// the scan the entry.

#ifndef VANTOREL_SRC_CACHE_INDEX_FLOOR_H_
#define VANTOREL_SRC_CACHE_INDEX_FLOOR_H_

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vantorel::internal {

// Thread-safe. Starts at 0: every entry may be live.
class IndexFloor {
 public:
  // One scan under way, from BeginScan to EndScan.
  struct Scan {
    uint64_t start_us = 0;  // no live entry is earlier
    uint64_t now_us = 0;
    uint64_t generation = 0;
  };

  // A scan whose clock reads `now_us` is about to open its iterator; it may
  // start at the returned start_us.
  Scan BeginScan(uint64_t now_us);

  // The scan left its first entry at `first_left_us` (UINT64_MAX: it left
  // none, having reached the index's end). Raises the bound unless a writer
  // barred it.
  void EndScan(const Scan& scan, uint64_t first_left_us);

  // A transaction that wrote an entry at `time_us` committed.
  void Added(uint64_t time_us);

  // Keeps the bound at 0 from now on: for a database other processes also
  // write, whose entries this process never hears of. At open only.
  void Disable() { disabled_ = true; }

 private:
  std::atomic<uint64_t> latest_scan_us_{0};
  std::mutex mutex_;
  uint64_t floor_us_ = 0;    // guarded by mutex_
  uint64_t generation_ = 0;  // guarded by mutex_; moved by barring writers
  bool disabled_ = false;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CACHE_INDEX_FLOOR_H_
