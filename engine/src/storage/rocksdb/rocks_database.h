// The RocksDB backend of the storage interface: a TransactionDB for a store
// open for writing, a secondary instance for a read-only one, its families'
// handles by role, and what the open made for them (the shared cache and
// write-buffer budget, the statistics, the writer's claim, the reader's
// scratch directory).

#ifndef VANTOREL_SRC_STORAGE_ROCKSDB_ROCKS_DATABASE_H_
#define VANTOREL_SRC_STORAGE_ROCKSDB_ROCKS_DATABASE_H_

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rocksdb/db.h"
#include "rocksdb/statistics.h"
#include "rocksdb/utilities/transaction_db.h"
#include "storage/rocksdb/family_options.h"
#include "storage/rocksdb/writer_claim.h"
#include "storage/storage.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// What an open hands to the database it made.
struct RocksParts {
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::TransactionDB* txn_db = nullptr;  // `db` as one; null read-only
  // In the order of FamilyDescriptors: the seven, then both expiry ones.
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  SharedTableMemory table_memory;
  std::shared_ptr<rocksdb::Statistics> statistics;  // null without a sink
  WriterClaim writer_claim;                         // writers only
  std::string scratch_dir;                          // readers only
};

class RocksDatabase final : public Database {
 public:
  RocksDatabase(const Options& options, RocksParts parts);
  ~RocksDatabase() override;

  const char* backend_name() const override { return "rocksdb"; }
  OpenMode mode() const override { return mode_; }
  bool SharesWriters() const override { return false; }
  bool SharesTotals() const override { return false; }
  rocksdb::Status ReadTotal(size_t total, int64_t* value) override;
  rocksdb::Status ResetTotal(size_t total, int64_t value) override;

  std::unique_ptr<Transaction> BeginTransaction(
      int64_t lock_timeout_ms) override;
  ReadView& Latest() override { return *latest_; }
  rocksdb::Status NewSnapshot(std::unique_ptr<ReadView>* view) override;

  bool HasFamily(Family family) const override {
    return handle(family) != nullptr;
  }
  rocksdb::Status CreateExpiryFamilies() override;

  rocksdb::Status Flush() override;
  rocksdb::Status SyncLog() override;
  rocksdb::Status Compact(const OperationControl* control) override;
  rocksdb::Status Checkpoint(const std::string& dir) override;
  uint64_t EstimateRecords(Family family) override;
  uint64_t EstimateLiveBytes(Family family) override;
  CacheCounters ReadCacheCounters() override;
  rocksdb::Status Refresh() override;
  rocksdb::Status Close() override;

  // For the backend's own files and for tests of RocksDB's behaviour: the
  // database, as a TransactionDB (null on a read-only one), and the handle
  // of a family (null for an expiry family that does not exist yet).
  rocksdb::DB* db() const { return db_.get(); }
  rocksdb::TransactionDB* txn_db() const { return txn_db_; }
  rocksdb::ColumnFamilyHandle* handle(Family family) const {
    return handles_[static_cast<size_t>(family)].load(
        std::memory_order_acquire);
  }
  // The handles of every family that exists, in Family order.
  std::vector<rocksdb::ColumnFamilyHandle*> OpenHandles() const;
  const SharedTableMemory& table_memory() const { return table_memory_; }
  // A reader's scratch directory; empty for a writer and once closed.
  const std::string& scratch_dir() const { return scratch_dir_; }

 private:
  const Options options_;
  const OpenMode mode_;
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::TransactionDB* txn_db_;
  std::array<std::atomic<rocksdb::ColumnFamilyHandle*>, kAllFamilyCount>
      handles_{};
  SharedTableMemory table_memory_;
  std::shared_ptr<rocksdb::Statistics> statistics_;
  WriterClaim writer_claim_;
  std::string scratch_dir_;
  std::unique_ptr<ReadView> latest_;
  // CreateExpiryFamilies: one at a time, and the family an earlier call
  // made before failing at the other, kept unpublished until both exist.
  std::mutex create_mutex_;
  rocksdb::ColumnFamilyHandle* created_[kExpiryFamilyCount] = {};
};

// The RocksDB database behind `database`, or null for another backend.
RocksDatabase* AsRocks(Database* database);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_ROCKSDB_ROCKS_DATABASE_H_
