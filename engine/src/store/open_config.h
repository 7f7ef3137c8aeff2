// What opening a store for writing and opening it read-only share: the
// argument checks, opening the database the location names, and installing
// it into the new store.

#ifndef VANTOREL_SRC_STORE_OPEN_CONFIG_H_
#define VANTOREL_SRC_STORE_OPEN_CONFIG_H_

#include <memory>
#include <string>

#include "rocksdb/status.h"
#include "state/store_state.h"
#include "storage/storage.h"
#include "vantorel/options.h"
#include "vantorel/store.h"

namespace vantorel::internal {

// InvalidArgument "out is null", for the SEMANTIC dedup mode, for a path
// with a NUL byte, or with auto_evict for an eviction_target_ratio outside
// (0, 1]; OK otherwise. Touches nothing.
rocksdb::Status CheckOpenArguments(const std::string& path,
                                   const std::unique_ptr<Store>* out,
                                   const Options& options);

// Opens the database at `location`: a PostgreSQL URL (open_database.h) or
// a directory (storage/rocksdb/rocks_open.h), with their statuses.
rocksdb::Status OpenDatabase(const std::string& location,
                             const Options& options, OpenMode mode,
                             std::unique_ptr<Database>* out);

// CheckOpenArguments, then opens the database at `path` in `mode` for a
// new store, sets what the store keeps in memory beside it (off where other
// processes write it too: store_state.h) and installs the store in `*out`;
// the store `*out` held before is closed only once the new one is in place.
// The first failure is returned and `*out` left as it was.
rocksdb::Status OpenIntoStore(const std::string& path, const Options& options,
                              OpenMode mode, std::unique_ptr<Store>* out);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORE_OPEN_CONFIG_H_
