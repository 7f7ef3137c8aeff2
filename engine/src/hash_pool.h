// A few threads a store keeps for hashing the values of large batches, so
// that ingest is not bound by one core's SHA-256.

#ifndef VANTOREL_SRC_HASH_POOL_H_
#define VANTOREL_SRC_HASH_POOL_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantorel::internal {

// Runs the items of one job on the calling thread and `helpers` threads,
// started at the first job that uses them and joined at destruction.
// Thread-safe: one job runs at a time; a caller that finds the pool busy,
// or runs in a process forked after the threads started, runs its items
// alone instead of waiting.
class HashPool {
 public:
  explicit HashPool(size_t helpers);
  ~HashPool();

  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // A pool with one helper per core beyond the first.
  static size_t HelpersForThisMachine();

  // Calls `task(i)` once for every i in [0, count), each on one of the
  // threads; returns when all calls have returned. `task` must be safe to
  // call concurrently for different items.
  void ForEach(size_t count, const std::function<void(size_t)>& task);

 private:
  void StartLocked();
  void HelperLoop();
  // Takes items of the current job until none is left.
  void RunItems();

  const size_t helpers_;
  // Held by the one job running; try-locked, never waited for.
  std::mutex job_mutex_;
  // Guards what follows.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  pid_t started_in_ = 0;  // the process that owns the threads
  bool stopping_ = false;
  uint64_t job_number_ = 0;
  size_t busy_helpers_ = 0;
  const std::function<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_item_{0};
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_HASH_POOL_H_
