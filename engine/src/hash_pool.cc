/*
 * Spreads the items of a job over the calling thread and helper threads that sleep between jobs.
 * ForEach publishes the job under mutex_ and raises job_number_ to wake the helpers; all threads
 * then draw indexes from next_item_, and the last helper to finish wakes the caller.
 */
#include "hash_pool.h"

#include <unistd.h>

namespace vantorel::internal {

HashPool::HashPool(size_t helpers) : helpers_(helpers) {}

HashPool::~HashPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A forked child has copies of the thread objects but not the threads:
  // nothing to join, and destroying them would abort.
  if (!threads_.empty() && started_in_ != getpid()) {
    new std::vector<std::thread>(std::move(threads_));
    return;
  }
  for (std::thread& thread : threads_) thread.join();
}

size_t HashPool::HelpersForThisMachine() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown, which also gives no helpers.
  return cores > 1 ? cores - 1 : 0;
}

void HashPool::ForEach(size_t count, const std::function<void(size_t)>& task) {
  std::unique_lock<std::mutex> job(job_mutex_, std::try_to_lock);
  const bool alone = helpers_ == 0 || count < 2 || !job.owns_lock() ||
                     (started_in_ != 0 && started_in_ != getpid());
  if (alone) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (threads_.empty()) StartLocked();
    task_ = &task;
    count_ = count;
    next_item_ = 0;
    busy_helpers_ = threads_.size();
    ++job_number_;
  }
  wake_.notify_all();
  RunItems();
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits even for helpers that got no item, because they still read task_ and count_, which the
  // next job overwrites.
  done_.wait(lock, [this] { return busy_helpers_ == 0; });
  task_ = nullptr;
}

void HashPool::StartLocked() {
  started_in_ = getpid();
  for (size_t i = 0; i < helpers_; ++i) {
    threads_.emplace_back([this] { HelperLoop(); });
  }
}

void HashPool::HelperLoop() {
  // Starts below the first job's number, so a helper that gets here after the notification still
  // sees that job.
  uint64_t seen_job = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || job_number_ != seen_job; });
    if (stopping_) return;
    seen_job = job_number_;
    lock.unlock();
    RunItems();
    lock.lock();
    if (--busy_helpers_ == 0) done_.notify_one();
  }
}

void HashPool::RunItems() {
  // Each thread overshoots by one index when it stops, which is harmless as the next job resets
  // the counter.
  for (size_t i = next_item_++; i < count_; i = next_item_++) (*task_)(i);
}

}  // namespace vantorel::internal
