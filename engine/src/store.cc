// Store lifecycle: open with the database configuration, flush, close.

#include "vantorel/store.h"

#include <chrono>
#include <utility>

#include "format.h"
#include "rocksdb/cache.h"
#include "rocksdb/filter_policy.h"
#include "rocksdb/statistics.h"
#include "rocksdb/table.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store_state.h"
#include "telemetry.h"

namespace vantorel {

namespace {

// Info logs kept: RocksDB renames LOG at every open and by default keeps a
// thousand old copies.
constexpr size_t kKeptInfoLogFiles = 5;

// Built afresh for each family: each gets its own table factory and filter
// policy; only the block cache is shared.
rocksdb::ColumnFamilyOptions FamilyOptions(
    const Options& options, const std::shared_ptr<rocksdb::Cache>& cache) {
  rocksdb::BlockBasedTableOptions table_options;
  table_options.block_cache = cache;
  table_options.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
      static_cast<double>(options.bloom_bits_per_key), false));
  table_options.whole_key_filtering = true;
  rocksdb::ColumnFamilyOptions family_options;
  family_options.table_factory.reset(
      rocksdb::NewBlockBasedTableFactory(table_options));
  return family_options;
}

}  // namespace

namespace internal {

StoreState::~StoreState() = default;

rocksdb::Status StoreState::CheckOpen() const {
  return is_open() ? rocksdb::Status::OK()
                   : rocksdb::Status::InvalidArgument("db is closed");
}

uint64_t StoreState::WallClockMicros() const {
  if (options.clock != nullptr) return options.clock->WallClockMicros();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)
                 .count()) /
         1000;
}

StoreState& StateOf(const Store& store) { return *store.state_; }

}  // namespace internal

Store::Store(const Options& options)
    : state_(std::make_unique<internal::StoreState>(options)) {}

Store::~Store() { Close(); }

rocksdb::Status Store::Open(const std::string& path,
                            std::unique_ptr<Store>* out,
                            const Options& options) {
  if (out == nullptr) return rocksdb::Status::InvalidArgument("out is null");
  if (options.dedup_mode == DedupMode::SEMANTIC) {
    return rocksdb::Status::InvalidArgument(
        "Semantic dedup not enabled. Rebuild with VANTOREL_ENABLE_SEMANTIC=ON");
  }
  // The database takes paths as C strings: a NUL would silently open a
  // different, shorter path.
  if (path.find('\0') != std::string::npos) {
    return rocksdb::Status::InvalidArgument("path contains a NUL byte");
  }
  auto store = std::make_unique<Store>(options);
  internal::StoreState& state = *store->state_;

  rocksdb::Options db_options;
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  db_options.keep_log_file_num = kKeptInfoLogFiles;
  state.statistics = rocksdb::CreateDBStatistics();
  db_options.statistics = state.statistics;
  state.block_cache = rocksdb::NewLRUCache(options.block_cache_bytes);

  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const char* name : internal::kFamilyNames) {
    families.emplace_back(name, FamilyOptions(options, state.block_cache));
  }

  rocksdb::TransactionDB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::Status s =
      rocksdb::TransactionDB::Open(db_options, rocksdb::TransactionDBOptions(),
                                   path, families, &handles, &db);
  if (!s.ok()) {
    // A failed open returns no database to release the handles through.
    for (rocksdb::ColumnFamilyHandle* handle : handles) delete handle;
    return s;
  }
  state.db.reset(db);
  for (size_t i = 0; i < handles.size(); ++i) {
    state.families.Set(static_cast<internal::ColumnFamily>(i), handles[i]);
  }
  // The previous store, if any, is closed only once the new one is in place.
  std::unique_ptr<Store> previous = std::exchange(*out, std::move(store));
  return rocksdb::Status::OK();
}

rocksdb::Status Store::Flush() {
  rocksdb::Status s = state_->CheckOpen();
  if (!s.ok()) return s;
  const internal::Metrics metrics(state_->options);
  metrics.Count("vantorel.flush.calls");
  const uint64_t start_us = internal::MonotonicMicros();
  s = state_->db->SyncWAL();
  if (!s.ok()) {
    metrics.Count("vantorel.flush.sync_error_total");
    return s;
  }
  metrics.RecordSince("vantorel.flush.latency_us", start_us);
  metrics.Count("vantorel.flush.ok_total");
  return rocksdb::Status::OK();
}

void Store::Close() {
  internal::StoreState& state = *state_;
  if (!state.is_open()) return;
  const internal::Metrics metrics(state.options);
  state.live_snapshots.ReleaseAll(state.db.get());
  if (!Flush().ok()) metrics.Count("vantorel.close.flush_error_total");
  const std::vector<rocksdb::ColumnFamilyHandle*> handles(
      state.families.all().begin(), state.families.all().end());
  // A transactional database retires a write-ahead log only after a memtable
  // flush, so without one every open would leave one more log behind. A
  // failed flush loses nothing: the log is replayed at the next open.
  state.db->Flush(rocksdb::FlushOptions(), handles).PermitUncheckedError();
  for (rocksdb::ColumnFamilyHandle* handle : handles) {
    state.db->DestroyColumnFamilyHandle(handle);
  }
  state.families = internal::Families();
  state.db.reset();
  metrics.Count("vantorel.close.ok_total");
}

uint64_t Store::GetWallClockMicros() const { return state_->WallClockMicros(); }

}  // namespace vantorel
