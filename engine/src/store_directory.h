// The store's directory as the file system shows it: whether it holds a
// store, whether opening it would write into a folder of other files, and
// who holds its write lock.

#ifndef VANTOREL_SRC_STORE_DIRECTORY_H_
#define VANTOREL_SRC_STORE_DIRECTORY_H_

#include <string>

#include "rocksdb/status.h"

namespace vantorel::internal {

// Whether `path` holds a database (its CURRENT file).
bool HoldsStore(const std::string& path);

// InvalidArgument "<path> is not a vantorel store and is not empty" when
// `path` is a directory with entries but no database; OK otherwise (a
// missing path, an empty directory, a store, or anything the database
// itself will refuse). Reads only.
rocksdb::Status CheckNotForeignDirectory(const std::string& path);

// `status` from opening the database at `path` for writing, with a lock
// conflict (another process, or another store of this one, holds the
// database's lock) replaced by IOError "store at <path> is already open for
// writing (by process <pid>); open it with read_only=True to read it
// meanwhile", marked FailureKind::kStoreInUse. The pid part is left out when
// the system does not show the lock's holder.
rocksdb::Status ExplainLockConflict(const std::string& path,
                                    const rocksdb::Status& status);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORE_DIRECTORY_H_
