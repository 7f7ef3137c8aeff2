/*
 * Store-wide operations on a PostgreSQL database: starting transactions and snapshots, shared
 * totals, vacuuming, size estimates and closing. They pass the call on to the store's helpers or
 * borrow a pooled connection for its length. The estimates go through QueryNumber, which answers a
 * fallback in place of an error, so a 0 from them can also mean that the query failed.
 */
#include "storage/postgres/postgres_database.h"

#include "storage/postgres/pg_totals.h"
#include "storage/postgres/pg_transaction.h"
#include "util/interruption.h"

namespace vantorel::internal {

rocksdb::Status PostgresDatabase::ReadTotal(size_t total, int64_t* value) {
  return ReadPgTotal(store_.get(), total, value);
}

rocksdb::Status PostgresDatabase::ResetTotal(size_t total, int64_t value) {
  return ResetPgTotal(store_.get(), total, value);
}

std::unique_ptr<Transaction> PostgresDatabase::BeginTransaction(
    int64_t lock_timeout_ms) {
  // A read-only database has no transactions; callers must expect null here.
  if (mode_ == OpenMode::kReadOnly) return nullptr;
  return std::make_unique<PgTransaction>(store_.get(), lock_timeout_ms);
}

rocksdb::Status PostgresDatabase::NewSnapshot(std::unique_ptr<ReadView>* view) {
  return NewPgSnapshot(store_.get(), view);
}

rocksdb::Status PostgresDatabase::Compact(const OperationControl* control) {
  PooledConnection conn;
  rocksdb::Status s = store_->pool.Checkout(&conn);
  for (size_t i = 0; s.ok() && i < kAllFamilyCount; ++i) {
    // Looked at between tables only: a VACUUM under way runs to its end, and the tables already
    // done stay vacuumed.
    if (control != nullptr && control->interrupted()) {
      return Interrupted("Compact");
    }
    // PostgreSQL refuses VACUUM inside a transaction block, so each one goes out as a statement
    // alone.
    s = conn->RunAlone("VACUUM (ANALYZE) " + store_->sql.families[i].table);
  }
  return s;
}

rocksdb::Status PostgresDatabase::Checkpoint(const std::string&) {
  return rocksdb::Status::NotSupported(
      "a PostgreSQL store has no checkpoints: back it up with PostgreSQL's "
      "own tools (pg_dump, pg_basebackup)");
}

int64_t PostgresDatabase::QueryNumber(Statement statement, int64_t fallback) {
  PooledConnection conn;
  PgResult result;
  const rocksdb::Status s = store_->pool.CheckoutAndRun(
      &conn, [&](Connection& on) { return on.RunOne(statement, &result); });
  // NULL counts as no answer: to_regclass gives NULL for a table that does not exist, and so does
  // the size computed from it.
  if (!s.ok() || PQntuples(result.get()) != 1 ||
      PQgetisnull(result.get(), 0, 0)) {
    return fallback;
  }
  return Int64Field(result.get(), 0, 0);
}

uint64_t PostgresDatabase::EstimateRecords(Family family) {
  const FamilySql& sql = store_->sql[family];
  // The fallback of 0 passes the test below, so a failed query ends here as 0 and does not go on
  // to the count, which reads the whole table.
  const int64_t planned = QueryNumber(
      std::move(Statement("SELECT reltuples::int8 FROM pg_class WHERE oid = "
                          "to_regclass($1)")
                    .Text(sql.table)),
      0);
  // -1: never vacuumed nor analyzed.
  if (planned >= 0) return static_cast<uint64_t>(planned);
  return static_cast<uint64_t>(
      QueryNumber(Statement("SELECT count(*) FROM " + sql.table), 0));
}

uint64_t PostgresDatabase::EstimateLiveBytes(Family family) {
  return static_cast<uint64_t>(QueryNumber(
      std::move(Statement("SELECT pg_total_relation_size(to_regclass($1))")
                    .Text(store_->sql[family].table)),
      0));
}

rocksdb::Status PostgresDatabase::Close() {
  store_->pool.Clear();
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
