/*
 * Prepares or checks the tables of a store in its PostgreSQL schema. Both entry points list the
 * schema's tables and count them against the names StoreTables builds; a foreign table stops
 * either with InvalidArgument. EnsureSchema does this inside a transaction that holds an advisory
 * lock, then creates what is missing and commits, or rolls back on failure. CheckSchema only
 * reads.
 */
#include "storage/postgres/pg_schema.h"

#include <set>
#include <vector>

#include "storage/postgres/pg_errors.h"

namespace vantorel::internal {

namespace {

constexpr char kTotalsTable[] = "shared_totals";

// One name per family plus the totals' table; the size of this set is what a complete store must
// count.
std::set<std::string> StoreTables() {
  std::set<std::string> names{kTotalsTable};
  for (size_t i = 0; i < kAllFamilyCount; ++i) {
    names.insert(FamilyName(static_cast<Family>(i)));
  }
  return names;
}

// How many of the store's tables the schema has; InvalidArgument when it
// has any other.
rocksdb::Status CountStoreTables(const PGresult* listing,
                                 const SchemaPlace& place, size_t* found) {
  const std::set<std::string> ours = StoreTables();
  *found = 0;
  for (int row = 0; row < PQntuples(listing); ++row) {
    if (ours.count(Field(listing, row, 0).ToString()) == 0) {
      return rocksdb::Status::InvalidArgument(
          place.redacted + " is not a vantorel store and is not empty");
    }
    ++*found;
  }
  return rocksdb::Status::OK();
}

Statement ListTables(const SchemaPlace& place) {
  return std::move(
      Statement("SELECT tablename::text FROM pg_tables WHERE schemaname = $1")
          .Text(place.store));
}

// Holds no BEGIN: these run inside the transaction EnsureSchema opened, and the closing COMMIT
// also frees its advisory lock.
std::vector<Statement> CreateStatements(const StoreSql& sql) {
  std::vector<Statement> statements;
  statements.emplace_back("CREATE SCHEMA IF NOT EXISTS " + sql.schema);
  for (const FamilySql& family : sql.families) {
    statements.emplace_back("CREATE TABLE IF NOT EXISTS " + family.table +
                            " (key bytea PRIMARY KEY, value bytea NOT NULL)");
  }
  statements.emplace_back(
      "CREATE TABLE IF NOT EXISTS " + sql.totals_table +
      " (total int4, slot int4, value int8 NOT NULL, PRIMARY KEY (total, "
      "slot))");
  statements.emplace_back("COMMIT");
  return statements;
}

// The first failure among `results` (answers to `statements`), else `s`.
rocksdb::Status FirstFailure(const rocksdb::Status& s,
                             const std::vector<PgResult>& results,
                             const std::vector<std::string>& secrets) {
  // A statement's own error takes precedence over the status of the whole run.
  for (const PgResult& result : results) {
    rocksdb::Status failed = StatusOfResult(result.get(), secrets);
    if (!failed.ok()) return failed;
  }
  return s;
}

}  // namespace

rocksdb::Status EnsureSchema(Connection& conn, const SchemaPlace& place,
                             const StoreSql& sql, const LockKeys& locks) {
  int64_t lock_key = 0;
  rocksdb::Status s = locks.OfSchema(&lock_key);
  if (!s.ok()) return s;
  std::vector<Statement> first;
  first.emplace_back("BEGIN");
  // Locks before listing: a second opener waits here until the first one's transaction ends, and
  // lists the tables only then.
  first.push_back(std::move(Statement(LockSql()).Int64(lock_key)));
  first.push_back(ListTables(place));
  std::vector<PgResult> results;
  s = FirstFailure(conn.Run(first, &results), results, conn.secrets());
  size_t found = 0;
  // Index 2 is the listing, after the answers to BEGIN and the lock.
  if (s.ok()) s = CountStoreTables(results[2].get(), place, &found);
  // With all tables there nothing is created; the COMMIT just ends the transaction. A partial set
  // goes on to the IF NOT EXISTS statements, which add the rest.
  if (s.ok() && found == StoreTables().size()) return conn.RunAlone("COMMIT");
  if (s.ok()) {
    s = FirstFailure(conn.Run(CreateStatements(sql), &results), results,
                     conn.secrets());
  }
  // Ends the transaction a failure left open (a lost connection has none).
  if (!s.ok()) conn.RunAlone("ROLLBACK");
  return s;
}

rocksdb::Status CheckSchema(Connection& conn, const SchemaPlace& place) {
  PgResult listing;
  rocksdb::Status s = conn.RunOne(ListTables(place), &listing);
  size_t found = 0;
  if (s.ok()) s = CountStoreTables(listing.get(), place, &found);
  // A partly made store counts as absent, since nothing on this path creates the rest.
  if (s.ok() && found < StoreTables().size()) {
    return rocksdb::Status::NotFound("no vantorel store at " + place.redacted);
  }
  return s;
}

}  // namespace vantorel::internal
