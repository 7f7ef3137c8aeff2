#include "state/expiry_families.h"

#include <utility>

#include "codec/format.h"

namespace vantorel::internal {

namespace {

// A 1/`divisor` share of the store's block cache, at least `minimum`.
size_t ShareOfCache(const Options& options, size_t divisor, size_t minimum) {
  const size_t share = options.block_cache_bytes / divisor;
  return share < minimum ? minimum : share;
}

}  // namespace

void ExpiryFamilies::Set(bool present) {
  if (!present) {
    filter_.reset();
    cache_.reset();
  }
  present_.store(present, std::memory_order_release);
}

void ExpiryFamilies::SetInMemory(std::unique_ptr<ExpiryFilter> filter,
                                 std::unique_ptr<ExpiryCache> cache) {
  filter_ = std::move(filter);
  cache_ = std::move(cache);
}

size_t ExpiryFamilies::FilterBytes(const Options& options) {
  return ShareOfCache(options, 256, size_t{64} << 10);
}

size_t ExpiryFamilies::CacheEntries(const Options& options) {
  // One entry per 2 KiB of block cache.
  return ShareOfCache(options, 2048, 4096);
}

rocksdb::Status ExpiryFamilies::Create(Database& database,
                                       const Options& options,
                                       bool in_memory) {
  std::lock_guard<std::mutex> creating(create_mutex_);
  if (present()) return rocksdb::Status::OK();
  // In place before the families appear: no reader sees them without them.
  if (in_memory && filter_ == nullptr) {
    filter_ = std::make_unique<ExpiryFilter>(FilterBytes(options));
    cache_ = std::make_unique<ExpiryCache>(CacheEntries(options));
  }
  rocksdb::Status s = database.CreateExpiryFamilies();
  if (s.ok()) present_.store(true, std::memory_order_release);
  return s;
}

}  // namespace vantorel::internal
