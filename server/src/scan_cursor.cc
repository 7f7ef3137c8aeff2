#include "scan_cursor.h"

namespace vantorel::server {

std::unique_ptr<KeyIterator> ScanCursors::Take(uint64_t cursor) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = walks_.find(cursor);
  if (it == walks_.end()) return nullptr;
  std::unique_ptr<KeyIterator> iterator = std::move(it->second.iterator);
  walks_.erase(it);
  return iterator;
}

// Parks a walk under `cursor`, or a fresh number for a new walk. Walks idle
// past the limit go first, then the least recently used while full; the
// destructors (snapshot releases) run outside the lock.
uint64_t ScanCursors::Park(std::unique_ptr<KeyIterator> iterator,
                           uint64_t cursor) {
  std::vector<std::unique_ptr<KeyIterator>> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = walks_.begin(); it != walks_.end();) {
    if (now - it->second.last_used > kIdleLimit) {
      dropped.push_back(std::move(it->second.iterator));
      it = walks_.erase(it);
    } else {
      ++it;
    }
  }
  while (walks_.size() >= kCapacity) {
    auto oldest = walks_.begin();
    for (auto it = walks_.begin(); it != walks_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    dropped.push_back(std::move(oldest->second.iterator));
    walks_.erase(oldest);
  }
  // Numbers stay below 2^63 for clients that parse them as signed.
  while (cursor == 0 || walks_.count(cursor) != 0) {
    cursor = random_() >> 1;
  }
  walks_[cursor] = Walk{std::move(iterator), now};
  return cursor;
}

rocksdb::Status ScanCursors::Step(const Store& store, uint64_t cursor,
                                  std::string_view prefix, size_t count,
                                  std::vector<std::string>* keys,
                                  uint64_t* next) {
  std::unique_ptr<KeyIterator> iterator;
  if (cursor == 0) {
    rocksdb::Status s = store.NewKeyIterator(prefix, &iterator);
    if (!s.ok()) return s;
  } else {
    iterator = Take(cursor);
    if (iterator == nullptr) return rocksdb::Status::InvalidArgument("invalid cursor");
  }
  const size_t before = keys->size();
  rocksdb::Status s = iterator->Next(count, keys, nullptr);
  if (!s.ok()) return s;
  *next = keys->size() == before ? 0 : Park(std::move(iterator), cursor);
  return rocksdb::Status::OK();
}

void ScanCursors::Clear() {
  std::unordered_map<uint64_t, Walk> walks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    walks.swap(walks_);
  }
}

}  // namespace vantorel::server
