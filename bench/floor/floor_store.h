// The floor of the benchmark: the database reads and writes that one Put, Get,
// MultiGet or Delete of vantorel::Store, or a walk over its items, needs,
// issued directly on the same RocksDB transactional database, with no retry
// loop, telemetry, options dispatch or binding around them. The gap between
// this and the engine is what the engine itself costs.

#ifndef VANTOREL_BENCH_FLOOR_FLOOR_STORE_H_
#define VANTOREL_BENCH_FLOOR_FLOOR_STORE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/object_ops.h"
#include "rocksdb/status.h"
#include "rocksdb/utilities/transaction_db.h"
#include "state/store_state.h"
#include "storage/rocksdb/rocks_database.h"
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
  // Get's reads for every key, each stage one batched read: the ids in
  // user_kv, the values, then the metadata of the access-time check.
  // `(*values)[i]` is the value of `keys[i]`; returns the first failure.
  rocksdb::Status MultiGet(const std::vector<rocksdb::Slice>& keys,
                           std::vector<std::string>* values) const;
  rocksdb::Status Delete(std::string_view key);

  // Calls `visit(key, value)` for every key in key order, all read at one
  // snapshot: an iterator over user_kv, and the values of each `chunk` keys
  // in one batched read. Keys whose object is missing are skipped. Records
  // no access times. Returns the first failure.
  using Visit =
      std::function<void(std::string_view key, std::string_view value)>;
  rocksdb::Status Walk(size_t chunk, const Visit& visit) const;
  // Every key in key order, read at one snapshot.
  rocksdb::Status ListKeys(std::vector<std::string>* keys) const;

  // Syncs the write-ahead log and releases the database.
  void Close() { store_->Close(); }

 private:
  explicit FloorStore(std::unique_ptr<Store> store);

  // Put's reads and writes inside `txn`, without the commit.
  rocksdb::Status PutIn(internal::Transaction* txn, std::string_view key,
                        std::string_view value);
  // Drops one reference to `object_id`, reclaiming the object at zero.
  rocksdb::Status Release(internal::Transaction* txn,
                          std::string_view object_id);
  // Get's access-time check on the encoded metadata: NotSupported when the
  // update interval has passed, as the floor never writes access times.
  rocksdb::Status CheckAccessTime(std::string_view encoded_meta) const;
  // Hands `on_chunk` up to `chunk` keys of user_kv and their object ids at a
  // time, in key order, all read at one snapshot (in `read_options`).
  using ChunkVisitor =
      std::function<rocksdb::Status(const rocksdb::ReadOptions& read_options,
                                    const std::vector<std::string>& keys,
                                    const std::vector<std::string>& ids)>;
  rocksdb::Status ScanKeys(size_t chunk, const ChunkVisitor& on_chunk) const;

  // The handle of `family` in the raw database.
  rocksdb::ColumnFamilyHandle* cf(internal::Family family) const {
    return rocks_.handle(family);
  }
  // Reads `keys` of `family` in one batched read of the raw database.
  void ReadBatch(const rocksdb::ReadOptions& options, internal::Family family,
                 const std::vector<rocksdb::Slice>& keys,
                 std::vector<rocksdb::PinnableSlice>* values,
                 std::vector<rocksdb::Status>* statuses) const;

  std::unique_ptr<Store> store_;
  internal::StoreState& state_;
  internal::RocksDatabase& rocks_;
  rocksdb::TransactionDB* db_;
  const Options options_;
};

}  // namespace vantorel::bench

#endif  // VANTOREL_BENCH_FLOOR_FLOOR_STORE_H_
