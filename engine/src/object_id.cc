#include "object_id.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

#include "format.h"

namespace vantorel::internal {

namespace {

// Counts the fork() calls this process descends through. A forked child
// starts with copies of its parent's generators and would draw the very ids
// the parent draws next; each generator reseeds when the count has moved.
std::atomic<uint64_t> fork_generation{0};

void CountForkInChild() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ThreadSeed() {
  std::random_device device("default");
  const uint64_t r1 = device();
  const uint64_t r2 = device();
  const uint64_t h = std::hash<std::thread::id>()(std::this_thread::get_id());
  return (r1 << 32) ^ r2 ^ h;
}

// The calling thread's generator, seeded on its first use and again on its
// first use in a forked child.
std::mt19937_64& ThreadGenerator() {
  // Registered before any generator exists, so no fork goes uncounted.
  [[maybe_unused]] static const int registered =
      pthread_atfork(nullptr, nullptr, &CountForkInChild);
  thread_local uint64_t seeded_generation =
      fork_generation.load(std::memory_order_relaxed);
  thread_local std::mt19937_64 generator(ThreadSeed());
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (seeded_generation != generation) {
    generator.seed(ThreadSeed());
    seeded_generation = generation;
  }
  return generator;
}

void AppendLittleEndian(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

std::string RandomObjectId128() {
  std::mt19937_64& generator = ThreadGenerator();
  const uint64_t a = generator();
  const uint64_t b = generator();
  std::string id;
  id.reserve(kObjectIdBytes);
  AppendLittleEndian(&id, a);
  AppendLittleEndian(&id, b);
  return id;
}

}  // namespace vantorel::internal
