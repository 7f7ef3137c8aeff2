#include "codec/object_id.h"

#include <cstdint>
#include <functional>
#include <random>
#include <thread>

#include "codec/format.h"
#include "util/fork_generation.h"

namespace vantorel::internal {

namespace {

uint64_t ThreadSeed() {
  std::random_device device("default");
  const uint64_t r1 = device();
  const uint64_t r2 = device();
  const uint64_t h = std::hash<std::thread::id>()(std::this_thread::get_id());
  return (r1 << 32) ^ r2 ^ h;
}

// The calling thread's generator, seeded on its first use and again on its
// first use in a forked child: a child starts with copies of its parent's
// generators and would otherwise draw the very ids the parent draws next.
std::mt19937_64& ThreadGenerator() {
  thread_local uint64_t seeded_generation = ForkGeneration();
  thread_local std::mt19937_64 generator(ThreadSeed());
  const uint64_t generation = ForkGeneration();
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
