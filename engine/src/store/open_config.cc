/*
 * Opens a store for writing or reading: the arguments are checked, the location picks PostgreSQL
 * or RocksDB, and the opened database is moved into a newly built Store. The in-memory aids in
 * StoreState are set up between opening and installing, so the caller never receives a
 * half-configured store. A failure at either step returns before the caller's pointer is touched.
 */
#include "store/open_config.h"

#include <utility>

#include "ops/size_limit.h"
#include "storage/open_database.h"
#include "storage/rocksdb/rocks_open.h"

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
  // The ratio matters only to eviction, so with auto_evict off an out-of-range value is accepted
  // here.
  return options.auto_evict ? CheckEvictionTargetRatio(options)
                            : rocksdb::Status::OK();
}

rocksdb::Status OpenDatabase(const std::string& location,
                             const Options& options, OpenMode mode,
                             std::unique_ptr<Database>* out) {
  return IsPostgresLocation(location)
             ? OpenPostgresDatabase(location, options, mode, out)
             : OpenRocksDatabase(location, options, mode, out);
}

rocksdb::Status OpenIntoStore(const std::string& path, const Options& options,
                              OpenMode mode, std::unique_ptr<Store>* out) {
  rocksdb::Status s = CheckOpenArguments(path, out, options);
  if (!s.ok()) return s;
  auto store = std::make_unique<Store>(options);
  std::unique_ptr<Database> database;
  s = OpenDatabase(path, options, mode, &database);
  if (!s.ok()) return s;
  StoreState& state = StateOf(*store);
  if (database->SharesWriters()) {
    // Other processes' writes would make these false.
    state.access_hints.set_enabled(false);
    state.expiry_floor.Disable();
    state.lru_floor.Disable();
  }
  // Asks the database before the move on the next line, which leaves `database` null.
  state.expiry_families.Set(database->HasFamily(Family::kKeyExpiry));
  state.database = std::move(database);
  // The old store stays open through all the steps above; it is destroyed when `previous` goes out
  // of scope at the return.
  std::unique_ptr<Store> previous = std::exchange(*out, std::move(store));
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
