// Holds one row lock of a store, as another writer would, to make lock
// time-outs repeatable.

#ifndef VANTOREL_TESTS_SUPPORT_ROW_LOCK_H_
#define VANTOREL_TESTS_SUPPORT_ROW_LOCK_H_

#include <memory>
#include <string>

#include "codec/format.h"
#include "rocksdb/perf_context.h"
#include "rocksdb/perf_level.h"
#include "storage/storage.h"
#include "support/store_peek.h"

namespace vantorel::test {

// Locks family[key] with GetForUpdate in a transaction of its own (held
// until Release or destruction, which roll back unless Commit was called).
class RowLock {
 public:
  RowLock(const Store& store, internal::ColumnFamily family,
          const std::string& key)
      : RowLock(store, RoleOf(family), key) {}

  // A row of any family of the store, the expiry families' included.
  RowLock(const Store& store, internal::Family family, const std::string& key)
      : txn_(DatabaseOf(store).BeginTransaction(-1)) {
    std::string ignored;
    const rocksdb::Status s = txn_->GetForUpdate(family, key, &ignored);
    held_ = s.ok() || s.IsNotFound();
  }

  // Whether the lock was obtained.
  bool held() const { return held_; }
  // The holding transaction, to stage writes that commit with Commit().
  internal::Transaction* txn() const { return txn_.get(); }

  rocksdb::Status Commit() {
    rocksdb::Status s = txn_->Commit();
    txn_.reset();
    return s;
  }
  void Release() { txn_.reset(); }

 private:
  std::unique_ptr<internal::Transaction> txn_;
  bool held_ = false;
};

// How many times the calling thread waited for a row lock another
// transaction held while it ran `run` (RocksDB's lock manager counts them).
template <typename Run>
uint64_t LockWaitsDuring(Run run) {
  const rocksdb::PerfLevel level = rocksdb::GetPerfLevel();
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
  rocksdb::get_perf_context()->Reset();
  run();
  const uint64_t waits = rocksdb::get_perf_context()->key_lock_wait_count;
  rocksdb::SetPerfLevel(level);
  return waits;
}

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_ROW_LOCK_H_
