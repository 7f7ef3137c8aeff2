// Copying records from one database to another, byte for byte, whichever
// backends they are on: the storage half of CopyStore (vantorel/copy.h).

#ifndef VANTOREL_SRC_STORAGE_COPY_RECORDS_H_
#define VANTOREL_SRC_STORAGE_COPY_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rocksdb/status.h"
#include "storage/storage.h"

namespace vantorel::internal {

// The families a copy of `source` carries: the seven of every store, and
// the expiry families when `source` has them.
std::vector<Family> FamiliesToCopy(const Database& source);

// Sets `*empty` to whether no family of `database` holds a record (read at
// the latest state). Returns the walk's error, `*empty` then untouched.
rocksdb::Status HoldsNoRecord(Database& database, bool* empty);

// What a copy wrote.
struct CopiedRecords {
  uint64_t records = 0;       // every record, of every family
  uint64_t keys = 0;          // user_kv records
  uint64_t object_bytes = 0;  // value bytes of the objects (object_meta)
};

// How many records, and about how many of their bytes, one transaction of
// a copy writes at most: a copy of any size holds a bounded amount in
// memory and in any one transaction.
struct CopyBatchLimits {
  size_t records = 1000;
  size_t bytes = size_t{16} << 20;
};

// Writes every record of `families` that `source` reads (a snapshot) into
// `destination`, in transactions of at most `limits`, creating the expiry
// families there before the first expiry record (none when there is none).
// Adds what it wrote to `*copied` as each transaction commits.
// Returns OK, a walk's error, or the first failed write's or commit's
// status (a retryable one when another writer holds a record of the
// destination); the transactions committed before it stay.
// REQUIRES: `destination` is open for writing.
rocksdb::Status CopyRecords(ReadView& source,
                            const std::vector<Family>& families,
                            Database& destination, int64_t lock_timeout_ms,
                            const CopyBatchLimits& limits,
                            CopiedRecords* copied);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_COPY_RECORDS_H_
