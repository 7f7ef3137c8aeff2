// The floor of the benchmark: the database reads and writes that one Put, Get
// or Delete of vantorel::Store needs, issued directly on the same RocksDB
// transactional database, with no retry loop, telemetry, options dispatch or
// binding around them. The gap between this and the engine is what the
// engine itself costs.

#ifndef VANTOREL_BENCH_FLOOR_FLOOR_STORE_H_
#define VANTOREL_BENCH_FLOOR_FLOOR_STORE_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "object_ops.h"
#include "rocksdb/status.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store_state.h"
#include "vantorel/store.h"

namespace vantorel::bench {

class FloorStore {
 public:
  // Opens the database through vantorel::Store::Open, so the column families
  // and every database option are the engine's own, byte for byte.
  static rocksdb::Status Open(const std::string& path,
                              std::unique_ptr<FloorStore>* out);

  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

  // One attempt, no retry: the floor runs without conflicting writers.
  rocksdb::Status Put(std::string_view key, std::string_view value);
  // Put's reads and writes for every pair, in one transaction.
  rocksdb::Status PutBatch(const Pairs& pairs);
  // The ceiling of the store's layout: the records of a new object and its
  // key for every pair (a digest each), in one plain write batch with no
  // transaction, no locks and no reads.
  rocksdb::Status PutLayoutBatch(const Pairs& pairs);
  rocksdb::Status Get(std::string_view key, std::string* value) const;
  rocksdb::Status Delete(std::string_view key);

  // Syncs the write-ahead log and releases the database.
  void Close() { store_->Close(); }

 private:
  explicit FloorStore(std::unique_ptr<Store> store);

  // Put's reads and writes inside `txn`, without the commit.
  rocksdb::Status PutIn(rocksdb::Transaction* txn, std::string_view key,
                        std::string_view value);
  // Drops one reference to `object_id`, reclaiming the object at zero.
  rocksdb::Status Release(rocksdb::Transaction* txn,
                          std::string_view object_id);

  std::unique_ptr<Store> store_;
  internal::StoreState& state_;
  rocksdb::TransactionDB* db_;
  const internal::Families& families_;
  const Options options_;
};

}  // namespace vantorel::bench

#endif  // VANTOREL_BENCH_FLOOR_FLOOR_STORE_H_
