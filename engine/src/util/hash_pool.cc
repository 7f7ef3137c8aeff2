/*
 * Spreads the items of a job over the calling thread and a set of helper threads that sleep
 * between jobs. ForEach publishes the job under the crew's mutex, wakes the helpers, works beside
 * them through a shared item counter, and returns once each helper has checked out. It runs the
 * items alone when the pool is busy, has no helpers, was copied by a fork, or gets fewer than two
 * items.
 */
#include "util/hash_pool.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/fork_generation.h"

namespace vantorel::internal {

// What the helpers share with the caller of the running job.
struct HashPool::Crew {
  void StartLocked(size_t helpers);
  void HelperLoop();
  // Takes items of the current job until none is left.
  void RunItems();

  // Held by the one job running; try-locked, never waited for.
  std::mutex job_mutex;
  // Guards what follows.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::vector<std::thread> threads;
  bool stopping = false;
  // Differs from a helper's last seen number when a new job is up, so a spurious wake never runs a
  // job twice.
  uint64_t job_number = 0;
  size_t busy_helpers = 0;
  const std::function<void(size_t)>* task = nullptr;
  size_t count = 0;
  std::atomic<size_t> next_item{0};
};

HashPool::HashPool(size_t helpers)
    : helpers_(helpers), made_in_(ForkGeneration()), crew_(new Crew()) {}

HashPool::~HashPool() {
  if (made_in_ != ForkGeneration()) return;  // see the class comment
  {
    std::lock_guard<std::mutex> lock(crew_->mutex);
    crew_->stopping = true;
  }
  crew_->wake.notify_all();
  for (std::thread& thread : crew_->threads) thread.join();
  delete crew_;
}

size_t HashPool::HelpersForThisMachine() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 0;
}

HashPool& HashPool::Shared() {
  static std::atomic<HashPool*> shared{nullptr};
  HashPool* pool = shared.load(std::memory_order_acquire);
  // A failed exchange loads the winner's pool into `pool`, and the loop then tests that one's
  // generation too.
  while (pool == nullptr || pool->made_in_ != ForkGeneration()) {
    auto fresh = std::make_unique<HashPool>(HelpersForThisMachine());
    // A pool that lost the race never started a thread: freed at once.
    if (shared.compare_exchange_strong(pool, fresh.get(),
                                       std::memory_order_acq_rel)) {
      return *fresh.release();
    }
  }
  return *pool;
}

void HashPool::ForEach(size_t count, const std::function<void(size_t)>& task) {
  const bool copied = made_in_ != ForkGeneration();
  std::unique_lock<std::mutex> job;
  if (!copied && helpers_ != 0 && count >= 2) {
    job = std::unique_lock<std::mutex>(crew_->job_mutex, std::try_to_lock);
  }
  if (!job.owns_lock()) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  Crew& crew = *crew_;
  {
    std::lock_guard<std::mutex> lock(crew.mutex);
    // A new helper blocks on the held mutex until the job is fully published, then sees job_number
    // 1 against its own 0 and joins in.
    if (crew.threads.empty()) crew.StartLocked(helpers_);
    crew.task = &task;
    crew.count = count;
    crew.next_item = 0;
    crew.busy_helpers = crew.threads.size();
    ++crew.job_number;
  }
  crew.wake.notify_all();
  crew.RunItems();
  std::unique_lock<std::mutex> lock(crew.mutex);
  // Helpers read `task` and `count` without the mutex, so both must stay put, and the caller's
  // function alive, until the last helper has left RunItems.
  crew.done.wait(lock, [&crew] { return crew.busy_helpers == 0; });
  crew.task = nullptr;
}

void HashPool::Crew::StartLocked(size_t helpers) {
  for (size_t i = 0; i < helpers; ++i) {
    threads.emplace_back([this] { HelperLoop(); });
  }
}

void HashPool::Crew::HelperLoop() {
  uint64_t seen_job = 0;
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    wake.wait(lock, [&] { return stopping || job_number != seen_job; });
    if (stopping) return;
    seen_job = job_number;
    lock.unlock();
    RunItems();
    lock.lock();
    if (--busy_helpers == 0) done.notify_one();
  }
}

void HashPool::Crew::RunItems() {
  // Each thread draws one index past the end before it stops: 3 items on 3 threads leave next_item
  // at 6.
  for (size_t i = next_item++; i < count; i = next_item++) (*task)(i);
}

}  // namespace vantorel::internal
