// The reads every PostgreSQL view shares (Get, MultiGet, walks), written
// once over where a view's statements run.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_READS_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_READS_H_

#include <memory>
#include <string_view>
#include <vector>

#include "rocksdb/slice.h"
#include "rocksdb/status.h"
#include "storage/postgres/pg_sql.h"
#include "storage/postgres/pg_statement.h"
#include "storage/storage.h"

namespace vantorel::internal {

// Where a view's statements run: a transaction's connection (after its
// buffered writes), a snapshot's, or a pooled one each time.
class StatementRunner {
 public:
  virtual ~StatementRunner() = default;
  // Runs `statement` in one round trip; its failure is the status.
  virtual rocksdb::Status Query(const Statement& statement,
                                PgResult* result) = 0;
};

// ReadView::Get over `runner`.
rocksdb::Status ReadOne(StatementRunner& runner, const FamilySql& sql,
                        std::string_view key, rocksdb::PinnableSlice* value);

// The value of a result of `sql.get` (no row: NotFound).
rocksdb::Status ValueOf(const PGresult* result, rocksdb::PinnableSlice* value);

// ReadView::MultiGet over `runner`, in one statement.
void ReadMany(StatementRunner& runner, const FamilySql& sql,
              const std::vector<rocksdb::Slice>& keys,
              std::vector<rocksdb::PinnableSlice>* values,
              std::vector<rocksdb::Status>* statuses);

// A walk over `runner`, `range.chunk` records per statement. `runner` must
// outlive it.
std::unique_ptr<Cursor> NewChunkedCursor(StatementRunner* runner,
                                         const FamilySql& sql,
                                         const WalkRange& range);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_READS_H_
