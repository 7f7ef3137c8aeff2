// ScanCursors: the walks SCAN and KEYS have under way. A cursor number names
// a walk at the one snapshot taken by its first call, so that every key that
// exists throughout the walk is returned exactly once, whatever is added and
// deleted meanwhile. The table is bounded in size and in idle time.

#ifndef VANTOREL_SERVER_SCAN_CURSOR_H_
#define VANTOREL_SERVER_SCAN_CURSOR_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rocksdb/status.h"
#include "vantorel/key_iterator.h"
#include "vantorel/store.h"

namespace vantorel::server {

// Thread-safe. REQUIRES: destroyed (or Clear) before the store closes.
class ScanCursors {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr std::chrono::seconds kIdleLimit{300};

  // One step of a walk: cursor 0 starts one over the keys starting with
  // `prefix` (a later step keeps the prefix its walk began with). Appends
  // up to `count` keys to `*keys` and sets `*next` to the cursor to go on
  // with, 0 when the walk is over. InvalidArgument "invalid cursor" for a
  // cursor that names no walk (finished, idle too long, pushed out by
  // newer ones, or in use by another step now); the iterator's error
  // otherwise (the walk is dropped).
  rocksdb::Status Step(const Store& store, uint64_t cursor,
                       std::string_view prefix, size_t count,
                       std::vector<std::string>* keys, uint64_t* next);

  void Clear();

 private:
  struct Walk {
    std::unique_ptr<KeyIterator> iterator;
    std::chrono::steady_clock::time_point last_used;
  };

  std::unique_ptr<KeyIterator> Take(uint64_t cursor);
  uint64_t Park(std::unique_ptr<KeyIterator> iterator, uint64_t cursor);

  std::mutex mu_;
  std::mt19937_64 random_{std::random_device{}()};
  std::unordered_map<uint64_t, Walk> walks_;
};

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_SCAN_CURSOR_H_
