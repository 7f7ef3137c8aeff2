// Opening the database behind a store: a directory (RocksDB, the embedded
// default) or a PostgreSQL URL ("postgresql://..." or "postgres://...").

#ifndef VANTOREL_SRC_STORAGE_OPEN_DATABASE_H_
#define VANTOREL_SRC_STORAGE_OPEN_DATABASE_H_

#include <memory>
#include <string>
#include <string_view>

#include "rocksdb/status.h"
#include "storage/storage.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// True for a location that names a PostgreSQL database rather than a
// directory.
bool IsPostgresLocation(std::string_view location);

// Opens the store the PostgreSQL URL `url` names (its "store" parameter),
// creating its schema when `mode` is kWrite and the store is new. Options
// the backend has no use for are ignored.
rocksdb::Status OpenPostgresDatabase(const std::string& url,
                                     const Options& options, OpenMode mode,
                                     std::unique_ptr<Database>* out);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_OPEN_DATABASE_H_
