/*
 * Reads and replaces one shared total over a pooled connection. Both functions check the index
 * first, then run through CheckoutAndRun, so their work must bear being done twice when an idle
 * connection proves dead. The reset is one transaction: lock the table, delete the total's rows,
 * insert one row in slot 0.
 */
#include "storage/postgres/pg_totals.h"

#include <string>
#include <vector>

#include "storage/postgres/pg_errors.h"
#include "storage/storage.h"

namespace vantorel::internal {

namespace {

rocksdb::Status CheckTotal(size_t total) {
  return total < kSharedTotalCount
             ? rocksdb::Status::OK()
             : rocksdb::Status::InvalidArgument("no shared total " +
                                                std::to_string(total));
}

}  // namespace

rocksdb::Status ReadPgTotal(PgStore* store, size_t total, int64_t* value) {
  rocksdb::Status s = CheckTotal(total);
  if (!s.ok()) return s;
  const Statement read = std::move(
      Statement(store->sql.read_total).Int32(static_cast<int32_t>(total)));
  PooledConnection conn;
  PgResult result;
  s = store->pool.CheckoutAndRun(
      &conn, [&](Connection& on) { return on.RunOne(read, &result); });
  // The sum is an aggregate, so there is one row even for a total never added to, which reads as
  // 0.
  if (s.ok()) *value = Int64Field(result.get(), 0, 0);
  return s;
}

rocksdb::Status ResetPgTotal(PgStore* store, size_t total, int64_t value) {
  rocksdb::Status s = CheckTotal(total);
  if (!s.ok()) return s;
  const int32_t which = static_cast<int32_t>(total);
  std::vector<Statement> statements;
  statements.emplace_back("BEGIN");
  statements.emplace_back(store->sql.lock_totals);
  statements.push_back(
      std::move(Statement(store->sql.clear_total).Int32(which)));
  statements.push_back(
      std::move(Statement(store->sql.set_total).Int32(which).Int64(value)));
  statements.emplace_back("COMMIT");
  // Setting a total again is harmless: it may go again after a lost
  // connection.
  PooledConnection conn;
  s = store->pool.CheckoutAndRun(&conn, [&](Connection& on) {
    std::vector<PgResult> results;
    rocksdb::Status run = on.Run(statements, &results);
    for (size_t i = 0; run.ok() && i < results.size(); ++i) {
      run = StatusOfResult(results[i].get(), on.secrets());
    }
    return run;
  });
  // A failed statement can leave the transaction open. Without the ROLLBACK the pool would drop
  // this healthy connection, as Return keeps only idle ones.
  if (!s.ok() && conn && conn->Healthy() && !conn->Idle()) {
    conn->RunAlone("ROLLBACK");
  }
  return s;
}

}  // namespace vantorel::internal
