#include "state/expiry_families.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "codec/format.h"
#include "util/sync_point.h"

namespace vantorel::internal {

namespace {

// A 1/`divisor` share of the store's block cache, at least `minimum`.
size_t ShareOfCache(const Options& options, size_t divisor, size_t minimum) {
  const size_t share = options.block_cache_bytes / divisor;
  return share < minimum ? minimum : share;
}

}  // namespace

void ExpiryFamilies::Set(rocksdb::ColumnFamilyHandle* records,
                         rocksdb::ColumnFamilyHandle* index) {
  if (records == nullptr) {
    filter_.reset();
    cache_.reset();
  }
  // The index first: a reader that sees the records sees the index too.
  index_.store(index, std::memory_order_release);
  records_.store(records, std::memory_order_release);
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

rocksdb::Status ExpiryFamilies::Create(rocksdb::DB* db, const Options& options,
                                       const SharedTableMemory& memory) {
  std::lock_guard<std::mutex> creating(create_mutex_);
  if (records() != nullptr) return rocksdb::Status::OK();
  // In place before the families appear: no reader sees them without them.
  if (filter_ == nullptr) {
    filter_ = std::make_unique<ExpiryFilter>(FilterBytes(options));
    cache_ = std::make_unique<ExpiryCache>(CacheEntries(options));
  }
  for (size_t i = 0; i < kExpiryFamilyCount; ++i) {
    // Made by an earlier call that failed at the other family.
    if (created_[i] != nullptr) continue;
    ReachSyncPoint("ExpiryFamilies:BeforeCreate");
    const auto family = static_cast<ExpiryFamily>(i);
    rocksdb::Status s = db->CreateColumnFamily(
        ExpiryFamilyOptions(family, options, memory), kExpiryFamilyNames[i],
        &created_[i]);
    if (!s.ok()) return s;
  }
  Set(created_[kKeyExpiry], created_[kExpiryIndex]);
  std::fill(std::begin(created_), std::end(created_), nullptr);
  return rocksdb::Status::OK();
}

void ExpiryFamilies::ReleaseUnpublished(rocksdb::DB* db) {
  std::lock_guard<std::mutex> creating(create_mutex_);
  for (rocksdb::ColumnFamilyHandle*& handle : created_) {
    if (handle != nullptr) db->DestroyColumnFamilyHandle(handle);
    handle = nullptr;
  }
}

}  // namespace vantorel::internal
