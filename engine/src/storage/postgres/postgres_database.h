// The PostgreSQL backend's Database: any number of processes, on any
// number of machines, write one store at once. There is no single-writer
// lock; commits are durable when they return; the shared totals live in
// the database (SharesWriters and SharesTotals are true).
//
// Every family's table exists from the store's first open, the expiry
// families' included: HasFamily is always true and CreateExpiryFamilies
// has nothing to do. (A process cannot learn cheaply and at once that
// another has created a family, and one that read a stale "absent" would
// skip the expiry records of a key it rewrites; empty tables read as an
// absent family does: NotFound, empty walks.)

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_POSTGRES_DATABASE_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_POSTGRES_DATABASE_H_

#include <memory>
#include <string>

#include "storage/postgres/pg_store.h"
#include "storage/postgres/pg_views.h"
#include "storage/storage.h"

namespace vantorel::internal {

class PostgresDatabase : public Database {
 public:
  PostgresDatabase(std::unique_ptr<PgStore> store, OpenMode mode)
      : store_(std::move(store)), mode_(mode), latest_(store_.get()) {}
  ~PostgresDatabase() override { Close(); }

  const char* backend_name() const override { return "postgresql"; }
  OpenMode mode() const override { return mode_; }
  bool SharesWriters() const override { return true; }
  bool SharesTotals() const override { return true; }
  rocksdb::Status ReadTotal(size_t total, int64_t* value) override;
  rocksdb::Status ResetTotal(size_t total, int64_t value) override;

  // Null on a read-only database.
  std::unique_ptr<Transaction> BeginTransaction(
      int64_t lock_timeout_ms) override;
  ReadView& Latest() override { return latest_; }
  rocksdb::Status NewSnapshot(std::unique_ptr<ReadView>* view) override;

  bool HasFamily(Family) const override { return true; }
  rocksdb::Status CreateExpiryFamilies() override {
    return rocksdb::Status::OK();
  }

  rocksdb::Status Flush() override { return rocksdb::Status::OK(); }
  rocksdb::Status SyncLog() override { return rocksdb::Status::OK(); }
  // VACUUM (ANALYZE) of every family's table, checking `control` between
  // tables.
  rocksdb::Status Compact(const OperationControl* control) override;
  rocksdb::Status Checkpoint(const std::string& dir) override;

  // From the planner's statistics (pg_class.reltuples); a table never
  // analyzed yet is counted.
  uint64_t EstimateRecords(Family family) override;
  // The table's size on disk, its TOAST and index included.
  uint64_t EstimateLiveBytes(Family family) override;
  CacheCounters ReadCacheCounters() override { return {}; }

  rocksdb::Status Refresh() override { return rocksdb::Status::OK(); }
  rocksdb::Status Close() override;

 private:
  // The single int8 answer of `statement`, or `fallback` on failure.
  int64_t QueryNumber(Statement statement, int64_t fallback);

  std::unique_ptr<PgStore> store_;
  const OpenMode mode_;
  PgLatestView latest_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_POSTGRES_DATABASE_H_
