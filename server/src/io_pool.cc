/*
 * Spreads work over several io_contexts, handed out in turn by Next and each run by one thread,
 * the caller of Run serving the first.
 */
#include "io_pool.h"

#include <thread>

namespace vantorel::server {

IoPool::IoPool(size_t size) {
  for (size_t i = 0; i < size; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

asio::any_io_executor IoPool::Next() {
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

void IoPool::Run() {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  contexts_[0]->run();
  for (std::thread& thread : threads) thread.join();
}

// The guards keep idle contexts running; once they are reset, Run returns when the remaining work
// ends.
void IoPool::ReleaseWork() {
  std::lock_guard<std::mutex> lock(work_mu_);
  for (auto& guard : work_) guard.reset();
}

}  // namespace vantorel::server
