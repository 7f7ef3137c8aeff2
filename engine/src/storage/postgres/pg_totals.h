// The shared totals: rows (total, slot, value) in the store's totals
// table. A commit adds its delta to one slot's row (its connection's: the
// adders' row locks spread over the slots, each held only while the commit
// runs); a total is the sum of its slots.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_TOTALS_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_TOTALS_H_

#include <cstddef>
#include <cstdint>

#include "rocksdb/status.h"
#include "storage/postgres/pg_store.h"

namespace vantorel::internal {

// Database::ReadTotal: the committed sum.
rocksdb::Status ReadPgTotal(PgStore* store, size_t total, int64_t* value);

// Database::ResetTotal: replaces the total's rows by one holding `value`,
// under an EXCLUSIVE lock of the table, which every adder's insert waits
// for (and which waits for the adders under way).
rocksdb::Status ResetPgTotal(PgStore* store, size_t total, int64_t value);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_TOTALS_H_
