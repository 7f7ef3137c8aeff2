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
  ~PgSnapshotView() override { conn_->RunAlone("ROLLBACK"); }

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
  rocksdb::Status s = store_->pool.Checkout(&conn);
  return s.ok() ? conn->RunOne(statement, result) : s;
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

std::unique_ptr<Cursor> PgLatestView::NewCursor(Family family,
                                                const WalkRange& range) {
  return NewChunkedCursor(this, store_->sql[family], range);
}

rocksdb::Status NewPgSnapshot(PgStore* store, std::unique_ptr<ReadView>* out) {
  PooledConnection conn;
  rocksdb::Status s = store->pool.Checkout(&conn);
  if (!s.ok()) return s;
  std::vector<Statement> statements;
  statements.emplace_back("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  statements.emplace_back("SELECT 1");
  std::vector<PgResult> results;
  s = conn->Run(statements, &results);
  for (size_t i = 0; s.ok() && i < results.size(); ++i) {
    s = StatusOfResult(results[i].get(), conn->secrets());
  }
  if (!s.ok()) {
    if (conn->Healthy() && !conn->Idle()) conn->RunAlone("ROLLBACK");
    return s;
  }
  *out = std::make_unique<PgSnapshotView>(store, std::move(conn));
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
