#include "util/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace vantorel::internal {

namespace {

std::atomic<uint64_t> fork_generation{0};

void CountForkInChild() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

uint64_t ForkGeneration() {
  // Registered at the first call, before anything has recorded a
  // generation, so that no fork after it goes uncounted.
  [[maybe_unused]] static const int registered =
      pthread_atfork(nullptr, nullptr, &CountForkInChild);
  return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace vantorel::internal
