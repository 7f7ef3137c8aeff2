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
    return conn_->RunOne(statement, result);
  }

  PgStore* const store_;
  PooledConnection conn_;
};

}  // namespace

rocksdb::Status PgLatestView::Query(const Statement& statement,
                                    PgResult* result) {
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
  std::vector<Statement> statements;
  statements.emplace_back("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  for (const PointRead& read : *reads) {
    statements.emplace_back(store_->sql[read.family].get).Bytes(read.key);
  }
  statements.emplace_back("COMMIT");
  std::vector<PgResult> results;
  PooledConnection conn;
  rocksdb::Status s = store_->pool.CheckoutAndRun(&conn, [&](Connection& on) {
    results.clear();
    rocksdb::Status run = on.Run(statements, &results);
    // Any failure fails the whole batch: its reads are of one state or none.
    for (size_t i = 0; run.ok() && i < results.size(); ++i) {
      run = StatusOfResult(results[i].get(), on.secrets());
    }
    return run;
  });
  if (conn && conn->Healthy() && !conn->Idle()) conn->RunAlone("ROLLBACK");
  for (size_t i = 0; i < reads->size(); ++i) {
    PointRead& read = (*reads)[i];
    if (!s.ok()) {
      read.status = s;
      continue;
    }
    rocksdb::PinnableSlice value(read.value);
    read.status = ValueOf(results[i + 1].get(), &value);
    if (read.status.ok() && value.IsPinned()) {
      read.value->assign(value.data(), value.size());
    }
  }
}

std::unique_ptr<Cursor> PgLatestView::NewCursor(Family family,
                                                const WalkRange& range) {
  return NewChunkedCursor(this, store_->sql[family], range);
}

rocksdb::Status NewPgSnapshot(PgStore* store, std::unique_ptr<ReadView>* out) {
  std::vector<Statement> statements;
  statements.emplace_back("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  statements.emplace_back("SELECT 1");
  PooledConnection conn;
  rocksdb::Status s = store->pool.CheckoutAndRun(&conn, [&](Connection& on) {
    std::vector<PgResult> results;
    rocksdb::Status run = on.Run(statements, &results);
    for (size_t i = 0; run.ok() && i < results.size(); ++i) {
      run = StatusOfResult(results[i].get(), on.secrets());
    }
    return run;
  });
  if (!s.ok()) {
    if (conn && conn->Healthy() && !conn->Idle()) conn->RunAlone("ROLLBACK");
    return s;
  }
  *out = std::make_unique<PgSnapshotView>(store, std::move(conn));
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
