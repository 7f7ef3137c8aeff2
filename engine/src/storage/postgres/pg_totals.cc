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
  PooledConnection conn;
  if (s.ok()) s = store->pool.Checkout(&conn);
  PgResult result;
  if (s.ok()) {
    s = conn->RunOne(std::move(Statement(store->sql.read_total)
                                   .Int32(static_cast<int32_t>(total))),
                     &result);
  }
  if (s.ok()) *value = Int64Field(result.get(), 0, 0);
  return s;
}

rocksdb::Status ResetPgTotal(PgStore* store, size_t total, int64_t value) {
  rocksdb::Status s = CheckTotal(total);
  PooledConnection conn;
  if (s.ok()) s = store->pool.Checkout(&conn);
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
  std::vector<PgResult> results;
  s = conn->Run(statements, &results);
  for (size_t i = 0; s.ok() && i < results.size(); ++i) {
    s = StatusOfResult(results[i].get(), conn->secrets());
  }
  if (!s.ok() && conn->Healthy() && !conn->Idle()) conn->RunAlone("ROLLBACK");
  return s;
}

}  // namespace vantorel::internal
