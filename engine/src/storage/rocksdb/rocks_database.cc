#include "storage/rocksdb/rocks_database.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "rocksdb/utilities/checkpoint.h"
#include "storage/rocksdb/rocks_views.h"
#include "util/interruption.h"
#include "util/sync_point.h"

namespace vantorel::internal {

namespace {

rocksdb::Status NoSharedTotals() {
  return rocksdb::Status::NotSupported("no shared totals on rocksdb");
}

}  // namespace

RocksDatabase::RocksDatabase(const Options& options, RocksParts parts)
    : options_(options),
      mode_(parts.txn_db != nullptr ? OpenMode::kWrite : OpenMode::kReadOnly),
      db_(std::move(parts.db)),
      txn_db_(parts.txn_db),
      table_memory_(std::move(parts.table_memory)),
      statistics_(std::move(parts.statistics)),
      writer_claim_(std::move(parts.writer_claim)),
      scratch_dir_(std::move(parts.scratch_dir)) {
  for (size_t i = 0; i < parts.handles.size(); ++i) {
    handles_[i].store(parts.handles[i], std::memory_order_release);
  }
  latest_ = NewLatestView(*this);
}

RocksDatabase::~RocksDatabase() { Close().PermitUncheckedError(); }

rocksdb::Status RocksDatabase::ReadTotal(size_t, int64_t*) {
  return NoSharedTotals();
}

rocksdb::Status RocksDatabase::ResetTotal(size_t, int64_t) {
  return NoSharedTotals();
}

std::unique_ptr<Transaction> RocksDatabase::BeginTransaction(
    int64_t lock_timeout_ms) {
  if (txn_db_ == nullptr) return nullptr;
  rocksdb::TransactionOptions txn_options;
  txn_options.lock_timeout = lock_timeout_ms;
  std::unique_ptr<rocksdb::Transaction> txn(
      txn_db_->BeginTransaction(rocksdb::WriteOptions(), txn_options));
  if (txn == nullptr) return nullptr;
  return WrapTransaction(*this, std::move(txn));
}

rocksdb::Status RocksDatabase::NewSnapshot(std::unique_ptr<ReadView>* view) {
  *view = NewSnapshotView(*this);
  return rocksdb::Status::OK();
}

rocksdb::Status RocksDatabase::CreateExpiryFamilies() {
  std::lock_guard<std::mutex> creating(create_mutex_);
  if (HasFamily(Family::kKeyExpiry)) return rocksdb::Status::OK();
  for (size_t i = 0; i < kExpiryFamilyCount; ++i) {
    // Made by an earlier call that failed at the other family.
    if (created_[i] != nullptr) continue;
    ReachSyncPoint("ExpiryFamilies:BeforeCreate");
    const auto family = static_cast<ExpiryFamily>(i);
    rocksdb::Status s = db_->CreateColumnFamily(
        ExpiryFamilyOptions(family, options_, table_memory_),
        kExpiryFamilyNames[i], &created_[i]);
    if (!s.ok()) return s;
  }
  // The index first: a reader that sees the records sees the index too.
  handles_[kFamilyCount + kExpiryIndex].store(created_[kExpiryIndex],
                                              std::memory_order_release);
  handles_[kFamilyCount + kKeyExpiry].store(created_[kKeyExpiry],
                                            std::memory_order_release);
  std::fill(std::begin(created_), std::end(created_), nullptr);
  return rocksdb::Status::OK();
}

std::vector<rocksdb::ColumnFamilyHandle*> RocksDatabase::OpenHandles() const {
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  for (const auto& handle : handles_) {
    rocksdb::ColumnFamilyHandle* open = handle.load(std::memory_order_acquire);
    if (open != nullptr) handles.push_back(open);
  }
  return handles;
}

rocksdb::Status RocksDatabase::Flush() {
  if (db_ == nullptr || txn_db_ == nullptr) return rocksdb::Status::OK();
  return db_->Flush(rocksdb::FlushOptions(), OpenHandles());
}

rocksdb::Status RocksDatabase::SyncLog() {
  if (db_ == nullptr || txn_db_ == nullptr) return rocksdb::Status::OK();
  return db_->SyncWAL();
}

rocksdb::Status RocksDatabase::Compact(const OperationControl* control) {
  // The control's step count is its progress display, moved by each family.
  auto* steps = const_cast<OperationControl*>(control);
  rocksdb::CompactRangeOptions options;
  // Tombstones are dropped only where they reach the last level; the files
  // a compaction has just written there are not rewritten again.
  options.bottommost_level_compaction =
      rocksdb::BottommostLevelCompaction::kForceOptimized;
  // The database stops a compaction under way once the flag is set.
  options.canceled = InterruptFlag(steps);
  for (rocksdb::ColumnFamilyHandle* family : OpenHandles()) {
    if (!NextStep(steps)) return Interrupted("Compact");
    rocksdb::Status s = db_->CompactRange(options, family, nullptr, nullptr);
    if (s.IsManualCompactionPaused()) return Interrupted("Compact");
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

rocksdb::Status RocksDatabase::Checkpoint(const std::string& dir) {
  rocksdb::Checkpoint* raw = nullptr;
  rocksdb::Status s = rocksdb::Checkpoint::Create(db_.get(), &raw);
  if (!s.ok()) return s;
  const std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
  return checkpoint->CreateCheckpoint(dir);
}

uint64_t RocksDatabase::EstimateRecords(Family family) {
  uint64_t estimate = 0;
  rocksdb::ColumnFamilyHandle* handle = this->handle(family);
  if (handle == nullptr ||
      !db_->GetIntProperty(handle, "rocksdb.estimate-num-keys", &estimate)) {
    return 0;
  }
  return estimate;
}

uint64_t RocksDatabase::EstimateLiveBytes(Family family) {
  uint64_t estimate = 0;
  rocksdb::ColumnFamilyHandle* handle = this->handle(family);
  if (handle == nullptr ||
      !db_->GetIntProperty(handle, "rocksdb.estimate-live-data-size",
                           &estimate)) {
    return 0;
  }
  return estimate;
}

CacheCounters RocksDatabase::ReadCacheCounters() {
  CacheCounters counters;
  if (statistics_ == nullptr) return counters;
  counters.hits = statistics_->getTickerCount(rocksdb::BLOCK_CACHE_HIT);
  counters.misses = statistics_->getTickerCount(rocksdb::BLOCK_CACHE_MISS);
  counters.filter_useful =
      statistics_->getTickerCount(rocksdb::BLOOM_FILTER_USEFUL);
  counters.filter_checked =
      statistics_->getTickerCount(rocksdb::BLOOM_FILTER_PREFIX_CHECKED);
  return counters;
}

rocksdb::Status RocksDatabase::Refresh() {
  if (txn_db_ != nullptr) return rocksdb::Status::OK();
  return db_->TryCatchUpWithPrimary();
}

rocksdb::Status RocksDatabase::Close() {
  if (db_ == nullptr) return rocksdb::Status::OK();
  latest_.reset();
  for (rocksdb::ColumnFamilyHandle* handle : OpenHandles()) {
    db_->DestroyColumnFamilyHandle(handle);
  }
  for (auto& handle : handles_) handle.store(nullptr);
  {
    std::lock_guard<std::mutex> creating(create_mutex_);
    for (rocksdb::ColumnFamilyHandle*& handle : created_) {
      if (handle != nullptr) db_->DestroyColumnFamilyHandle(handle);
      handle = nullptr;
    }
  }
  db_.reset();
  txn_db_ = nullptr;
  // Released once the database has let go of the directory.
  writer_claim_.Release();
  if (!scratch_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir_, ignored);
    scratch_dir_.clear();
  }
  return rocksdb::Status::OK();
}

RocksDatabase* AsRocks(Database* database) {
  return dynamic_cast<RocksDatabase*>(database);
}

}  // namespace vantorel::internal
