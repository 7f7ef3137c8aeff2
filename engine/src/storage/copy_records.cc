/*
 * Copies records between databases by walking each family with a cursor and writing what it read
 * in bounded transactions. CopyRecords takes the families in the order given, and CopyFamily fills
 * one PendingBatch per family, handing it to WriteBatchOf when full and once more for the
 * remainder. Keys and values pass through as raw bytes; object metadata is decoded just to add up
 * sizes. The first error ends the copy, with earlier commits and their counts in `*copied` kept.
 */
#include "storage/copy_records.h"

#include <string>
#include <utility>

#include "codec/format.h"

namespace vantorel::internal {

namespace {

constexpr Family kStoreFamilies[] = {
    Family::kDefault,    Family::kUserKv,     Family::kObjectStore,
    Family::kDedupIndex, Family::kRefcount,   Family::kObjectMeta,
    Family::kLruIndex,
};

bool IsExpiryFamily(Family family) {
  return family == Family::kKeyExpiry || family == Family::kExpiryIndex;
}

// One family's records read but not yet written.
class PendingBatch {
 public:
  PendingBatch(Family family, const CopyBatchLimits& limits)
      : family_(family), limits_(limits) {}

  // Copies both slices into strings, because the batch is written after the cursor has moved past
  // them.
  void Add(const rocksdb::Slice& key, const rocksdb::Slice& value) {
    bytes_ += key.size() + value.size();
    records_.emplace_back(key.ToString(), value.ToString());
  }
  bool full() const {
    // Asked after each Add, so the record that crosses the byte limit is still in the batch: with
    // a 16 MiB limit, 15 MiB held and a 3 MiB record, 18 MiB are written.
    return records_.size() >= limits_.records || bytes_ >= limits_.bytes;
  }
  bool empty() const { return records_.empty(); }

  // Writes the batch in one transaction and counts it once committed.
  rocksdb::Status Write(Database& destination, int64_t lock_timeout_ms,
                        CopiedRecords* copied) {
    std::unique_ptr<Transaction> txn =
        destination.BeginTransaction(lock_timeout_ms);
    if (txn == nullptr) {
      return rocksdb::Status::NotSupported("destination is open read-only");
    }
    // Counts gather here first, so a failed Put or Commit leaves `*copied` as it was.
    CopiedRecords batch;
    for (const auto& [key, value] : records_) {
      rocksdb::Status s = txn->Put(family_, key, value);
      if (!s.ok()) return s;
      Count(value, &batch);
    }
    rocksdb::Status s = txn->Commit();
    if (!s.ok()) return s;
    copied->records += batch.records;
    copied->keys += batch.keys;
    copied->object_bytes += batch.object_bytes;
    // Emptied after the commit, which makes the same object ready for the family's next batch; on
    // a failure the records stay in it.
    records_.clear();
    bytes_ = 0;
    return s;
  }

 private:
  void Count(const std::string& value, CopiedRecords* batch) const {
    ++batch->records;
    if (family_ == Family::kUserKv) ++batch->keys;
    if (family_ == Family::kObjectMeta) {
      ObjectMeta meta;
      ObjectMeta::Deserialize(value, &meta);
      batch->object_bytes += meta.size_bytes;
    }
  }

  const Family family_;
  const CopyBatchLimits limits_;
  std::vector<std::pair<std::string, std::string>> records_;
  size_t bytes_ = 0;
};

// Writes `batch`, creating the expiry families first when it is the first
// batch of one: a source whose expiry families hold nothing (PostgreSQL has
// them always) gives a directory none.
rocksdb::Status WriteBatchOf(Family family, PendingBatch* batch,
                             bool* first_batch, Database& destination,
                             int64_t lock_timeout_ms, CopiedRecords* copied) {
  // `*first_batch` is per family, so a copy with records in both expiry families asks for the
  // creation twice, and one with none never asks.
  if (*first_batch && IsExpiryFamily(family)) {
    rocksdb::Status s = destination.CreateExpiryFamilies();
    if (!s.ok()) return s;
  }
  *first_batch = false;
  return batch->Write(destination, lock_timeout_ms, copied);
}

rocksdb::Status CopyFamily(ReadView& source, Family family,
                           Database& destination, int64_t lock_timeout_ms,
                           const CopyBatchLimits& limits,
                           CopiedRecords* copied) {
  WalkRange range;
  range.chunk = limits.records;
  std::unique_ptr<Cursor> cursor = source.NewCursor(family, range);
  PendingBatch batch(family, limits);
  bool first_batch = true;
  for (cursor->Seek(""); cursor->Valid(); cursor->Next()) {
    batch.Add(cursor->key(), cursor->value());
    if (!batch.full()) continue;
    rocksdb::Status s = WriteBatchOf(family, &batch, &first_batch, destination,
                                     lock_timeout_ms, copied);
    if (!s.ok()) return s;
  }
  // The loop ends alike at the family's end and on a failed walk. Checking the status first keeps
  // a walk's error from being followed by a write of the leftover records.
  rocksdb::Status s = cursor->status();
  if (!s.ok() || batch.empty()) return s;
  // The remainder below the limits: 2500 small records at 1000 a batch are two writes in the loop
  // and 500 records here.
  return WriteBatchOf(family, &batch, &first_batch, destination,
                      lock_timeout_ms, copied);
}

}  // namespace

std::vector<Family> FamiliesToCopy(const Database& source) {
  std::vector<Family> families(std::begin(kStoreFamilies),
                               std::end(kStoreFamilies));
  // The two expiry families go together: the presence of kKeyExpiry decides for both.
  if (source.HasFamily(Family::kKeyExpiry)) {
    families.push_back(Family::kKeyExpiry);
    families.push_back(Family::kExpiryIndex);
  }
  return families;
}

rocksdb::Status HoldsNoRecord(Database& database, bool* empty) {
  for (Family family : FamiliesToCopy(database)) {
    WalkRange range;
    // One record is enough to answer, so the walk asks for no more.
    range.chunk = 1;
    std::unique_ptr<Cursor> cursor =
        database.Latest().NewCursor(family, range);
    cursor->Seek("");
    // Checked before Valid(), since a failed seek would otherwise pass for an empty family.
    if (!cursor->status().ok()) return cursor->status();
    if (cursor->Valid()) {
      *empty = false;
      return rocksdb::Status::OK();
    }
  }
  *empty = true;
  return rocksdb::Status::OK();
}

rocksdb::Status CopyRecords(ReadView& source,
                            const std::vector<Family>& families,
                            Database& destination, int64_t lock_timeout_ms,
                            const CopyBatchLimits& limits,
                            CopiedRecords* copied) {
  for (Family family : families) {
    rocksdb::Status s = CopyFamily(source, family, destination,
                                   lock_timeout_ms, limits, copied);
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
