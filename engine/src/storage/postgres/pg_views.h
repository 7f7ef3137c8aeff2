// The views of a PostgreSQL store that are not a transaction: the latest
// committed state (each read an autocommit statement on a pooled
// connection) and snapshots (a REPEATABLE READ READ ONLY transaction on a
// connection of its own, for the view's life).

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_VIEWS_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_VIEWS_H_

#include <memory>

#include "storage/postgres/pg_reads.h"
#include "storage/postgres/pg_store.h"
#include "storage/storage.h"

namespace vantorel::internal {

// Thread-safe: each read checks out its own connection; a walk's chunks
// are each read on their own (a walk sees no one state).
class PgLatestView : public ReadView, private StatementRunner {
 public:
  explicit PgLatestView(PgStore* store) : store_(store) {}

  using ReadView::Get;
  rocksdb::Status Get(Family family, std::string_view key,
                      rocksdb::PinnableSlice* value) override;
  void MultiGet(Family family, const std::vector<rocksdb::Slice>& keys,
                std::vector<rocksdb::PinnableSlice>* values,
                std::vector<rocksdb::Status>* statuses) override;
  // Several reads as one statement (BatchReads): one state, one round
  // trip, no transaction around it.
  void GetBatch(std::vector<PointRead>* reads) override;
  std::unique_ptr<Cursor> NewCursor(Family family,
                                    const WalkRange& range) override;

 private:
  rocksdb::Status Query(const Statement& statement, PgResult* result) override;

  PgStore* const store_;
};

// A snapshot taken now (its first statement runs before this returns).
// The connection's statuses.
rocksdb::Status NewPgSnapshot(PgStore* store, std::unique_ptr<ReadView>* out);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_VIEWS_H_
