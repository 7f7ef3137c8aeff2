#include <libpq-fe.h>

#include "storage/open_database.h"
#include "storage/postgres/pg_schema.h"
#include "storage/postgres/pg_transaction.h"
#include "storage/postgres/postgres_database.h"

namespace vantorel::internal {

namespace {

// The store's schema name as a quoted identifier, by libpq (which also
// refuses a name that is not valid in the connection's encoding).
rocksdb::Status QuoteSchema(Connection& conn, const PostgresUrl& url,
                            std::string* quoted) {
  char* escaped =
      PQescapeIdentifier(conn.raw(), url.store.data(), url.store.size());
  if (escaped == nullptr) {
    return rocksdb::Status::InvalidArgument(
        "PostgreSQL location " + url.redacted +
        ": the store name is not valid in the database's encoding");
  }
  *quoted = escaped;
  PQfreemem(escaped);
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status OpenPostgresDatabase(const std::string& url,
                                     const Options& options, OpenMode mode,
                                     std::unique_ptr<Database>* out) {
  PostgresUrl parsed;
  rocksdb::Status s = ParsePostgresUrl(url, &parsed);
  if (!s.ok()) return s;
  const bool read_only = mode == OpenMode::kReadOnly;
  // The first connection (which the open's checks use) joins no pool.
  const ConnectSettings settings{parsed.conninfo, parsed.secrets, read_only};
  std::unique_ptr<Connection> conn;
  s = Connection::Open(settings, &conn);
  if (!s.ok()) {
    return rocksdb::Status::IOError("cannot open the store at " + parsed.redacted,
                                    s.getState());
  }
  std::string quoted;
  s = QuoteSchema(*conn, parsed, &quoted);
  if (!s.ok()) return s;
  // Connections start with the store's lock wait: most transactions use it.
  auto store = std::make_unique<PgStore>(
      std::move(parsed), quoted, read_only,
      PgTransaction::LockWaitMs(options.lock_timeout_ms));
  const SchemaPlace place{store->url.store, store->url.redacted};
  s = read_only ? CheckSchema(*conn, place)
                : EnsureSchema(*conn, place, store->sql, store->locks);
  if (!s.ok()) return s;
  *out = std::make_unique<PostgresDatabase>(std::move(store), mode);
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
