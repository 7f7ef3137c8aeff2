// Reads of the RocksDB backend: views at a snapshot or at the latest state,
// cursors over iterators bounded by a WalkRange, and transactions.

#ifndef VANTOREL_SRC_STORAGE_ROCKSDB_ROCKS_VIEWS_H_
#define VANTOREL_SRC_STORAGE_ROCKSDB_ROCKS_VIEWS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/iterator.h"
#include "rocksdb/options.h"
#include "rocksdb/utilities/transaction.h"
#include "storage/rocksdb/rocks_database.h"
#include "storage/storage.h"

namespace vantorel::internal {

// A walk over an iterator made with options() (which carry the range's
// upper bound, so the iterator stops there itself). An iterator never
// attached, for a family that does not exist, walks nothing.
class RocksCursor final : public Cursor {
 public:
  RocksCursor(const rocksdb::ReadOptions& base, const WalkRange& range);

  const rocksdb::ReadOptions& options() const { return options_; }
  void Attach(rocksdb::Iterator* iterator) { iterator_.reset(iterator); }

  void Seek(std::string_view target) override;
  bool Valid() const override {
    return iterator_ != nullptr && iterator_->Valid();
  }
  void Next() override { iterator_->Next(); }
  rocksdb::Slice key() const override { return iterator_->key(); }
  rocksdb::Slice value() const override { return iterator_->value(); }
  rocksdb::Status status() const override;

 private:
  const std::string lower_;
  const std::string upper_;
  rocksdb::Slice upper_bound_;
  rocksdb::ReadOptions options_;
  std::unique_ptr<rocksdb::Iterator> iterator_;
};

// The bytes of `bytes` as RocksDB takes them.
inline rocksdb::Slice SliceOf(std::string_view bytes) {
  return rocksdb::Slice(bytes.data(), bytes.size());
}

// MultiGet of a view or a transaction: sizes `*values` and `*statuses` to
// `count`, answers NotFound for every key of a family that does not exist,
// else hands the family's handle to `read(handle)`, which fills them.
template <typename Read>
void MultiGetFamily(const RocksDatabase& database, Family family,
                    size_t count, std::vector<rocksdb::PinnableSlice>* values,
                    std::vector<rocksdb::Status>* statuses, Read&& read) {
  values->clear();
  values->resize(count);
  rocksdb::ColumnFamilyHandle* handle = database.handle(family);
  statuses->assign(count, handle == nullptr ? rocksdb::Status::NotFound()
                                            : rocksdb::Status());
  if (handle != nullptr && count != 0) read(handle);
}

// Reads of `database`'s latest committed state, each on its own.
std::unique_ptr<ReadView> NewLatestView(const RocksDatabase& database);

// Reads at one snapshot taken now; on a secondary instance (which cannot
// read at one), of the state it last caught up to.
std::unique_ptr<ReadView> NewSnapshotView(const RocksDatabase& database);

// `txn` of `database` behind the Transaction interface.
std::unique_ptr<Transaction> WrapTransaction(
    const RocksDatabase& database, std::unique_ptr<rocksdb::Transaction> txn);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_ROCKSDB_ROCKS_VIEWS_H_
