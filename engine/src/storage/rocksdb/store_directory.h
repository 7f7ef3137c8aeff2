// The store's directory as the file system shows it: whether it holds a
// store, whether opening it would write into a folder of other files, and
// who holds its write lock.

#ifndef VANTOREL_SRC_STORAGE_ROCKSDB_STORE_DIRECTORY_H_
#define VANTOREL_SRC_STORAGE_ROCKSDB_STORE_DIRECTORY_H_

#include <cstddef>
#include <string>

#include "rocksdb/status.h"

namespace vantorel::internal {

// Whether `path` holds a database (its CURRENT file).
bool HoldsStore(const std::string& path);

// For a `path` that holds a database: InvalidArgument "<path> is a RocksDB
// database but not a vantorel store" when its column families are not a
// store's (a family of another name, or only the default family of a
// database that has been opened completely); OK otherwise. A store whose
// first open stopped before it created all its families counts as a store.
// From the same listing, `*expiry_families` receives how many of the
// expiry families (format.h) the database has: 0 for a store that never
// set a key's expiry. A listing that fails is tried again (a writer may be
// replacing its manifest), a few times; should every attempt fail, the
// database's error is returned and `*expiry_families` is 0. Reads only:
// the database is not opened.
rocksdb::Status CheckStoreFamilies(const std::string& path,
                                   size_t* expiry_families);

// Whether `path` may be opened as a store, creating one where there is
// none, without writing into a folder of other files: OK for a missing
// path, an empty directory, a directory holding only the files of a first
// open that stopped before the database was made (the lock, the info logs,
// the identity, the first manifest, their temporary files), a store, or
// anything the database itself will refuse (a file). CheckStoreFamilies'
// statuses for a database; InvalidArgument "<path> is not a vantorel store
// and is not empty" for a directory of other entries. `*expiry_families`
// as CheckStoreFamilies gives it (0 where there is no database). Reads only.
rocksdb::Status CheckNotForeignDirectory(const std::string& path,
                                         size_t* expiry_families);

// IOError "store at <path> is already open for writing (by process <pid>);
// open it with read_only=True to read it meanwhile", marked
// FailureKind::kStoreInUse: the answer to a second writer. The pid part is
// left out when the system does not show who holds the database's lock.
rocksdb::Status StoreInUse(const std::string& path);

// `status` from opening the database at `path` for writing, with a lock
// conflict (another process, or another store of this one, holds the
// database's lock) replaced by StoreInUse(path).
rocksdb::Status ExplainLockConflict(const std::string& path,
                                    const rocksdb::Status& status);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_ROCKSDB_STORE_DIRECTORY_H_
