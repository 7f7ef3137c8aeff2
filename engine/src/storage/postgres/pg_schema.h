// A store's schema in the database: made at the first writable open,
// looked for by a read-only one.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_SCHEMA_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_SCHEMA_H_

#include <string>

#include "rocksdb/status.h"
#include "storage/postgres/pg_connection.h"
#include "storage/postgres/pg_lock_keys.h"
#include "storage/postgres/pg_sql.h"

namespace vantorel::internal {

// What names the store in messages: the raw store name (for the catalog)
// and the redacted URL.
struct SchemaPlace {
  const std::string& store;
  const std::string& redacted;
};

// Creates the schema, every family's table (the expiry families' too) and
// the totals' table unless they exist, in one transaction serialized
// against other first opens by an advisory lock. InvalidArgument
// "<location> is not a vantorel store and is not empty" when the schema
// holds other tables; the connection's statuses otherwise.
rocksdb::Status EnsureSchema(Connection& conn, const SchemaPlace& place,
                             const StoreSql& sql, const LockKeys& locks);

// For a read-only open: NotFound "no vantorel store at <location>" when
// the store's tables are not there, InvalidArgument as EnsureSchema when
// the schema holds other tables.
rocksdb::Status CheckSchema(Connection& conn, const SchemaPlace& place);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_SCHEMA_H_
