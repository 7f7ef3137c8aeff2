// The open sequence of the RocksDB backend: the directory's checks, the
// process's claim on the database threads, the writer's claim, then the
// database with its families, each with its own options.

#include "storage/rocksdb/rocks_open.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "codec/format.h"
#include "rocksdb/statistics.h"
#include "storage/rocksdb/database_process.h"
#include "storage/rocksdb/family_options.h"
#include "storage/rocksdb/rocks_database.h"
#include "storage/rocksdb/store_directory.h"

namespace vantorel::internal {

namespace {

// The database options of a store; makes the statistics, block cache and
// write-buffer budget the database keeps in `*parts`.
rocksdb::DBOptions DatabaseOptions(const Options& options, RocksParts* parts) {
  rocksdb::DBOptions db_options;
  // The database's counters feed the cache metrics alone: kept only for a
  // store with a metrics sink, and without the timers and histograms that
  // would cost every read two clock calls.
  if (options.metrics_sink != nullptr) {
    parts->statistics = rocksdb::CreateDBStatistics();
    parts->statistics->set_stats_level(
        rocksdb::StatsLevel::kExceptHistogramOrTimers);
    db_options.statistics = parts->statistics;
  }
  parts->table_memory = MakeSharedTableMemory(options);
  TuneDatabaseOptions(parts->table_memory, &db_options);
  return db_options;
}

// The seven families, in ColumnFamily order, then with `with_expiry` the
// expiry families in ExpiryFamily order, each with its own options
// (family_options.h).
std::vector<rocksdb::ColumnFamilyDescriptor> FamilyDescriptors(
    const Options& options, const SharedTableMemory& memory,
    bool with_expiry) {
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (size_t i = 0; i < kFamilyCount; ++i) {
    const auto family = static_cast<ColumnFamily>(i);
    families.emplace_back(kFamilyNames[i],
                          FamilyOptions(family, options, memory));
  }
  for (size_t i = 0; with_expiry && i < kExpiryFamilyCount; ++i) {
    const auto family = static_cast<ExpiryFamily>(i);
    families.emplace_back(kExpiryFamilyNames[i],
                          ExpiryFamilyOptions(family, options, memory));
  }
  return families;
}

// A fresh directory under the system temp dir for the secondary instance's
// info log, which must not go into the store directory the writer owns.
rocksdb::Status MakeScratchDir(std::string* dir) {
  std::error_code error;
  const std::filesystem::path temp =
      std::filesystem::temp_directory_path(error);
  if (error) return rocksdb::Status::IOError("no temp dir", error.message());
  std::string pattern = (temp / "vantorel-reader-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return rocksdb::Status::IOError("cannot create a scratch dir in",
                                    temp.string());
  }
  *dir = std::move(pattern);
  return rocksdb::Status::OK();
}

void RemoveDir(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A failed open returns no database to release the handles through.
void DropHandles(std::vector<rocksdb::ColumnFamilyHandle*>* handles) {
  for (rocksdb::ColumnFamilyHandle* handle : *handles) delete handle;
  handles->clear();
}

rocksdb::Status OpenWriter(const std::string& path, const Options& options,
                           std::unique_ptr<Database>* out) {
  // Checked before the database writes its first file into the directory.
  size_t expiry_families = 0;
  rocksdb::Status s = CheckNotForeignDirectory(path, &expiry_families);
  if (s.ok()) s = ClaimDatabaseThreads();
  RocksParts parts;
  if (s.ok()) s = WriterClaim::Take(path, &parts.writer_claim);
  if (!s.ok()) return s;

  rocksdb::DBOptions db_options = DatabaseOptions(options, &parts);
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  // Both expiry families, should a crash have left one of them: the open
  // creates the other.
  const bool with_expiry = expiry_families != 0;
  rocksdb::TransactionDB* db = nullptr;
  s = rocksdb::TransactionDB::Open(
      db_options, rocksdb::TransactionDBOptions(), path,
      FamilyDescriptors(options, parts.table_memory, with_expiry),
      &parts.handles, &db);
  if (!s.ok()) {
    DropHandles(&parts.handles);
    return ExplainLockConflict(path, s);
  }
  parts.db.reset(db);
  parts.txn_db = db;
  *out = std::make_unique<RocksDatabase>(options, std::move(parts));
  return rocksdb::Status::OK();
}

rocksdb::Status OpenReader(const std::string& path, const Options& options,
                           std::unique_ptr<Database>* out) {
  if (!HoldsStore(path)) {
    return rocksdb::Status::NotFound("no vantorel store at " + path);
  }
  size_t expiry_families = 0;
  rocksdb::Status s = CheckStoreFamilies(path, &expiry_families);
  if (s.ok()) s = ClaimDatabaseThreads();
  RocksParts parts;
  if (s.ok()) s = MakeScratchDir(&parts.scratch_dir);
  if (!s.ok()) return s;

  rocksdb::DBOptions db_options = DatabaseOptions(options, &parts);
  // The secondary keeps every table file open: the writer may delete files
  // that the secondary still reads until its next Refresh.
  db_options.max_open_files = -1;
  // A secondary instance follows only the families it opened with: expiry
  // families the writer creates later appear at the reader's next open.
  const bool with_expiry = expiry_families == kExpiryFamilyCount;
  rocksdb::DB* db = nullptr;
  s = rocksdb::DB::OpenAsSecondary(
      db_options, path, parts.scratch_dir,
      FamilyDescriptors(options, parts.table_memory, with_expiry),
      &parts.handles, &db);
  if (!s.ok()) {
    DropHandles(&parts.handles);
    RemoveDir(parts.scratch_dir);
    return s;
  }
  parts.db.reset(db);
  *out = std::make_unique<RocksDatabase>(options, std::move(parts));
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status OpenRocksDatabase(const std::string& path,
                                  const Options& options, OpenMode mode,
                                  std::unique_ptr<Database>* out) {
  return mode == OpenMode::kWrite ? OpenWriter(path, options, out)
                                  : OpenReader(path, options, out);
}

}  // namespace vantorel::internal
