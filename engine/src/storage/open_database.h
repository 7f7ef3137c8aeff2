// Opening the database behind a store: a directory (RocksDB, the embedded
// default) or a PostgreSQL URL ("postgresql://..." or "postgres://...").

#ifndef VANTOREL_SRC_STORAGE_OPEN_DATABASE_H_
#define VANTOREL_SRC_STORAGE_OPEN_DATABASE_H_

#include <string_view>

namespace vantorel::internal {

// True for a location that names a PostgreSQL database rather than a
// directory.
bool IsPostgresLocation(std::string_view location);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_OPEN_DATABASE_H_
