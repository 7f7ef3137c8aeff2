/*
 * Reads outside a writing transaction, in two kinds: a latest view that checks out a connection
 * for each statement, and a snapshot view that keeps one connection inside an open REPEATABLE READ
 * transaction. Both pass themselves as the StatementRunner to the shared helpers for point reads,
 * multi-reads and walks, and their private Query decides which connection a statement runs on.
 * NewPgSnapshot must open the transaction before it builds the snapshot view, whose constructor
 * just takes the connection over.
 */
#include "storage/postgres/pg_views.h"

#include <vector>

#include "storage/postgres/pg_errors.h"

namespace vantorel::internal {

namespace {

// One state throughout: the transaction's snapshot is taken by its first
// statement, which NewPgSnapshot runs.
class PgSnapshotView : public ReadView, private StatementRunner {
 public:
  PgSnapshotView(PgStore* store, PooledConnection conn)
      : store_(store), conn_(std::move(conn)) {}
  // Its read-only transaction takes no lock: it ends with the connection's
  // next round trip instead of one of its own.
  ~PgSnapshotView() override { conn_->RollBackLater(); }

  using ReadView::Get;
  rocksdb::Status Get(Family family, std::string_view key,
                      rocksdb::PinnableSlice* value) override {
    return ReadOne(*this, store_->sql[family], key, value);
  }
  void MultiGet(Family family, const std::vector<rocksdb::Slice>& keys,
                std::vector<rocksdb::PinnableSlice>* values,
                std::vector<rocksdb::Status>* statuses) override {
    ReadMany(*this, store_->sql[family], keys, values, statuses);
  }
  std::unique_ptr<Cursor> NewCursor(Family family,
                                    const WalkRange& range) override {
    return NewChunkedCursor(this, store_->sql[family], range);
  }

 private:
  rocksdb::Status Query(const Statement& statement,
                        PgResult* result) override {
    // Runs on the connection that holds the open transaction; another connection would not see
    // this view's snapshot.
    return conn_->RunOne(statement, result);
  }

  PgStore* const store_;
  PooledConnection conn_;
};

}  // namespace

rocksdb::Status PgLatestView::Query(const Statement& statement,
                                    PgResult* result) {
  // Held for this call alone, so two reads in a row may use different connections and see
  // different committed states.
  PooledConnection conn;
  return store_->pool.CheckoutAndRun(&conn, [&](Connection& on) {
    return on.RunOne(statement, result);
  });
}

rocksdb::Status PgLatestView::Get(Family family, std::string_view key,
                                  rocksdb::PinnableSlice* value) {
  return ReadOne(*this, store_->sql[family], key, value);
}

void PgLatestView::MultiGet(Family family,
                            const std::vector<rocksdb::Slice>& keys,
                            std::vector<rocksdb::PinnableSlice>* values,
                            std::vector<rocksdb::Status>* statuses) {
  ReadMany(*this, store_->sql[family], keys, values, statuses);
}

void PgLatestView::GetBatch(std::vector<PointRead>* reads) {
  if (reads->size() <= 1) {
    ReadView::GetBatch(reads);
    return;
  }
  // Families and keys are listed in the order of `*reads`, and each answered row names its read by
  // its index there.
  std::vector<Family> families;
  for (const PointRead& read : *reads) families.push_back(read.family);
  Statement statement = store_->batch_reads.For(families);
  for (const PointRead& read : *reads) statement.Bytes(read.key);
  PgResult result;
  rocksdb::Status s = Query(statement, &result);
  const int rows = s.ok() ? PQntuples(result.get()) : 0;
  // Checks the places of all rows before any value is written, so a bad row leaves every caller's
  // value untouched. With three reads, a place of 3 or -1 is Corruption.
  for (int row = 0; s.ok() && row < rows; ++row) {
    const int64_t place = Int64Field(result.get(), row, 0);
    if (place < 0 || static_cast<size_t>(place) >= reads->size()) {
      s = rocksdb::Status::Corruption(
          "PostgreSQL answered a read not asked for");
    }
  }
  // Any failure fails the whole batch: its reads are of one state or none.
  for (PointRead& read : *reads) {
    // A record that does not exist gets no row, so NotFound is the starting point: rows for places
    // 0 and 2 of three reads leave read 1 NotFound.
    read.status = s.ok() ? rocksdb::Status::NotFound() : s;
  }
  for (int row = 0; s.ok() && row < rows; ++row) {
    PointRead& read =
        (*reads)[static_cast<size_t>(Int64Field(result.get(), row, 0))];
    const rocksdb::Slice value = Field(result.get(), row, 1);
    read.value->assign(value.data(), value.size());
    read.status = rocksdb::Status::OK();
  }
}

std::unique_ptr<Cursor> PgLatestView::NewCursor(Family family,
                                                const WalkRange& range) {
  return NewChunkedCursor(this, store_->sql[family], range);
}

rocksdb::Status NewPgSnapshot(PgStore* store, std::unique_ptr<ReadView>* out) {
  std::vector<Statement> statements;
  statements.emplace_back("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  // BEGIN by itself takes no snapshot. Without this SELECT the view would show the state at its
  // first read, not at this call.
  statements.emplace_back("SELECT 1");
  PooledConnection conn;
  rocksdb::Status s = store->pool.CheckoutAndRun(&conn, [&](Connection& on) {
    std::vector<PgResult> results;
    rocksdb::Status run = on.Run(statements, &results);
    // The round trip can succeed while a statement in it failed, so each result is checked as
    // well.
    for (size_t i = 0; run.ok() && i < results.size(); ++i) {
      run = StatusOfResult(results[i].get(), on.secrets());
    }
    return run;
  });
  if (!s.ok()) {
    // A failure after BEGIN can leave the transaction open, and it must not go back to the pool
    // with the connection. `conn` is empty when the checkout itself failed.
    if (conn && conn->Healthy() && !conn->Idle()) conn->RunAlone("ROLLBACK");
    return s;
  }
  *out = std::make_unique<PgSnapshotView>(store, std::move(conn));
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
