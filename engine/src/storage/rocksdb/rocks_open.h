// Opening the RocksDB backend: a store in a directory, the embedded default.

#ifndef VANTOREL_SRC_STORAGE_ROCKSDB_ROCKS_OPEN_H_
#define VANTOREL_SRC_STORAGE_ROCKSDB_ROCKS_OPEN_H_

#include <memory>
#include <string>

#include "rocksdb/status.h"
#include "storage/storage.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// Opens the store in the directory `path`.
//
// kWrite: creates the store where there is none (a missing path, an empty
// directory, or what a first open that stopped early left), as a
// TransactionDB holding the seven families, and the expiry families where
// the store has either of them. Refuses a directory of other files and a
// RocksDB database that is not a store (store_directory.h), a directory
// this process or another has open for writing (StoreInUse), and an open
// in a child forked from a process that opened a store
// (ClaimDatabaseThreads).
//
// kReadOnly: NotFound "no vantorel store at <path>" without a store there;
// otherwise a secondary instance following the writer's files (its info
// log in a scratch directory under the system temp dir, removed at Close),
// with the expiry families only when the store had both at the open.
rocksdb::Status OpenRocksDatabase(const std::string& path,
                                  const Options& options, OpenMode mode,
                                  std::unique_ptr<Database>* out);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_ROCKSDB_ROCKS_OPEN_H_
