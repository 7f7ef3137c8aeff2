#include "object_id.h"

#include <functional>
#include <random>
#include <thread>

#include "format.h"

namespace vantorel::internal {

namespace {

uint64_t ThreadSeed() {
  std::random_device device("default");
  const uint64_t r1 = device();
  const uint64_t r2 = device();
  const uint64_t h = std::hash<std::thread::id>()(std::this_thread::get_id());
  return (r1 << 32) ^ r2 ^ h;
}

void AppendLittleEndian(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

std::string RandomObjectId128() {
  thread_local std::mt19937_64 generator(ThreadSeed());
  const uint64_t a = generator();
  const uint64_t b = generator();
  std::string id;
  id.reserve(kObjectIdBytes);
  AppendLittleEndian(&id, a);
  AppendLittleEndian(&id, b);
  return id;
}

}  // namespace vantorel::internal
