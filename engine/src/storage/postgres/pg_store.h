// What every transaction and view of one open PostgreSQL store shares: its
// name, its statements, its lock keys and its connections.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_STORE_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_STORE_H_

#include <cstdint>
#include <string>

#include "storage/postgres/pg_batch_reads.h"
#include "storage/postgres/pg_lock_keys.h"
#include "storage/postgres/pg_pool.h"
#include "storage/postgres/pg_sql.h"
#include "storage/postgres/pg_write_batches.h"
#include "storage/postgres/postgres_url.h"

namespace vantorel::internal {

struct PgStore {
  PgStore(PostgresUrl parsed, const std::string& quoted_schema, bool read_only,
          int64_t lock_wait_ms)
      : url(std::move(parsed)),
        sql(quoted_schema),
        locks(url.store),
        pool(ConnectSettings{url.conninfo, url.secrets, read_only,
                             lock_wait_ms}),
        batch_reads(&sql),
        write_batches(&sql) {}

  const PostgresUrl url;
  const StoreSql sql;
  const LockKeys locks;
  ConnectionPool pool;
  BatchReads batch_reads;
  WriteBatches write_batches;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_STORE_H_
