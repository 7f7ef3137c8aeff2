// Threads that hash the values of large batches, so that ingest is not
// bound by one core's SHA-256. The stores of a process share one pool.

#ifndef VANTOREL_SRC_UTIL_HASH_POOL_H_
#define VANTOREL_SRC_UTIL_HASH_POOL_H_

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vantorel::internal {

// Runs the items of one job on the calling thread and `helpers` threads,
// started at the first job that uses them and joined at destruction.
// Thread-safe: one job runs at a time; a caller that finds the pool busy
// runs its items alone instead of waiting.
//
// A child made by fork() holds a copy of the pool without its threads, and
// its locks and condition variables may have been held or waited on when
// the parent forked: there the copy is never touched. Its ForEach runs the
// items alone, and destroying it leaks what the threads shared.
class HashPool {
 public:
  explicit HashPool(size_t helpers);
  ~HashPool();

  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // One helper per core beyond the first.
  static size_t HelpersForThisMachine();

  // The process's pool, of HelpersForThisMachine() helpers, made at the
  // first call. A forked child gets a pool of its own at its first call,
  // leaving the copy of its parent's alone. Never destroyed, so that exit
  // does not wait for its threads. Thread-safe.
  static HashPool& Shared();

  // Calls `task(i)` once for every i in [0, count), each on one of the
  // threads; returns when all calls have returned. `task` must be safe to
  // call concurrently for different items.
  void ForEach(size_t count, const std::function<void(size_t)>& task);

 private:
  struct Crew;

  const size_t helpers_;
  const uint64_t made_in_;  // the ForkGeneration() that may use crew_
  Crew* const crew_;        // owned, except in a forked child
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_UTIL_HASH_POOL_H_
