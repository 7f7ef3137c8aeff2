/*
 * Runs the storage contract tests on RocksDB: NewPlace picks a directory path, Open makes or opens
 * the database there, and one shared instance serves the whole binary.
 */
#include "storage/rocksdb/rocks_open.h"
#include "support/storage_backends.h"
#include "support/test_util.h"

namespace vantorel::test {

namespace {

// Its databases are directories in one scratch directory, removed at exit.
class RocksDb : public StorageBackend {
 public:
  std::string name() const override { return "RocksDb"; }
  // The counter only grows, so successive calls give db0, db1 and so on.
  std::string NewPlace() override {
    return dir_.Sub("db" + std::to_string(next_++));
  }
  rocksdb::Status Open(const std::string& place, internal::OpenMode mode,
                       std::unique_ptr<internal::Database>* out) override {
    return internal::OpenRocksDatabase(place, Options(), mode, out);
  }

 private:
  ScratchDir dir_;
  int next_ = 0;
};

}  // namespace

StorageBackend* RocksDbBackend() {
  static RocksDb* const backend = new RocksDb;
  return backend;
}

}  // namespace vantorel::test
