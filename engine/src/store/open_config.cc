#include "store/open_config.h"

#include <utility>

#include "codec/format.h"
#include "ops/size_limit.h"
#include "rocksdb/statistics.h"
#include "storage/rocksdb/family_options.h"

namespace vantorel::internal {

rocksdb::Status CheckOpenArguments(const std::string& path,
                                   const std::unique_ptr<Store>* out,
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
  return options.auto_evict ? CheckEvictionTargetRatio(options)
                            : rocksdb::Status::OK();
}

rocksdb::DBOptions DatabaseOptions(StoreState* state) {
  rocksdb::DBOptions db_options;
  // The database's counters feed the cache metrics alone: kept only for a
  // store with a metrics sink, and without the timers and histograms that
  // would cost every read two clock calls.
  if (state->options.metrics_sink != nullptr) {
    state->statistics = rocksdb::CreateDBStatistics();
    state->statistics->set_stats_level(
        rocksdb::StatsLevel::kExceptHistogramOrTimers);
    db_options.statistics = state->statistics;
  }
  state->table_memory = MakeSharedTableMemory(state->options);
  TuneDatabaseOptions(state->table_memory, &db_options);
  return db_options;
}

std::vector<rocksdb::ColumnFamilyDescriptor> FamilyDescriptors(
    const StoreState& state, bool with_expiry) {
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (size_t i = 0; i < kFamilyCount; ++i) {
    const auto family = static_cast<ColumnFamily>(i);
    families.emplace_back(
        kFamilyNames[i],
        FamilyOptions(family, state.options, state.table_memory));
  }
  for (size_t i = 0; with_expiry && i < kExpiryFamilyCount; ++i) {
    const auto family = static_cast<ExpiryFamily>(i);
    families.emplace_back(
        kExpiryFamilyNames[i],
        ExpiryFamilyOptions(family, state.options, state.table_memory));
  }
  return families;
}

void Install(std::unique_ptr<Store> store, rocksdb::DB* db,
             rocksdb::TransactionDB* txn_db,
             const std::vector<rocksdb::ColumnFamilyHandle*>& handles,
             std::unique_ptr<Store>* out) {
  StoreState& state = StateOf(*store);
  state.db.reset(db);
  state.txn_db = txn_db;
  for (size_t i = 0; i < kFamilyCount; ++i) {
    state.families.Set(static_cast<ColumnFamily>(i), handles[i]);
  }
  if (handles.size() == kFamilyCount + kExpiryFamilyCount) {
    state.expiry_families.Set(handles[kFamilyCount + kKeyExpiry],
                              handles[kFamilyCount + kExpiryIndex]);
  }
  std::unique_ptr<Store> previous = std::exchange(*out, std::move(store));
}

}  // namespace vantorel::internal
