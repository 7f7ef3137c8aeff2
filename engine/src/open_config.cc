#include "open_config.h"

#include <utility>

#include "format.h"
#include "rocksdb/cache.h"
#include "rocksdb/filter_policy.h"
#include "rocksdb/statistics.h"
#include "rocksdb/table.h"
#include "size_limit.h"

namespace vantorel::internal {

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
  db_options.keep_log_file_num = kKeptInfoLogFiles;
  state->statistics = rocksdb::CreateDBStatistics();
  db_options.statistics = state->statistics;
  state->block_cache = rocksdb::NewLRUCache(state->options.block_cache_bytes);
  return db_options;
}

std::vector<rocksdb::ColumnFamilyDescriptor> FamilyDescriptors(
    const StoreState& state) {
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const char* name : kFamilyNames) {
    families.emplace_back(name,
                          FamilyOptions(state.options, state.block_cache));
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
  for (size_t i = 0; i < handles.size(); ++i) {
    state.families.Set(static_cast<ColumnFamily>(i), handles[i]);
  }
  std::unique_ptr<Store> previous = std::exchange(*out, std::move(store));
}

}  // namespace vantorel::internal
