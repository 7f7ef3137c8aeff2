// The backends the storage contract tests (storage_contract_test.cc) run
// on, each opening fresh databases through storage.h alone.

#ifndef VANTOREL_TESTS_SUPPORT_STORAGE_BACKENDS_H_
#define VANTOREL_TESTS_SUPPORT_STORAGE_BACKENDS_H_

#include <memory>
#include <string>

#include "rocksdb/status.h"
#include "storage/storage.h"

namespace vantorel::test {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual std::string name() const = 0;
  // Where a new database may be made.
  virtual std::string NewPlace() = 0;
  virtual rocksdb::Status Open(const std::string& place,
                               internal::OpenMode mode,
                               std::unique_ptr<internal::Database>* out) = 0;
  // Returns once some transaction of the database at `place` waits for a
  // lock another holds (true), or false at once where the backend cannot
  // tell.
  virtual bool AwaitLockWaiter(const std::string& place) { return false; }
};

// The RocksDB backend, in directories of a scratch directory.
StorageBackend* RocksDbBackend();
// The PostgreSQL backend, on the binary's cluster (support/pg_cluster.h).
StorageBackend* PostgresBackend();

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_STORAGE_BACKENDS_H_
