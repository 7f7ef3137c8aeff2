// The store directories this process has open for writing. The database's
// own lock cannot tell: its record of the locks this process holds is kept
// by path as spelled, and the system's locks belong to the whole process,
// so a second spelling of one directory (relative, through a symbolic link,
// with "//" or a trailing "/") would get a second writer, each overwriting
// the other's files. Claims are kept by what the path resolves to.

#ifndef VANTOREL_SRC_STORAGE_ROCKSDB_WRITER_CLAIM_H_
#define VANTOREL_SRC_STORAGE_ROCKSDB_WRITER_CLAIM_H_

#include <sys/types.h>

#include <string>
#include <utility>

#include "rocksdb/status.h"

namespace vantorel::internal {

// One writer's claim on a directory, held from Take until Release or
// destruction. Not thread-safe itself; the claims of all stores are.
class WriterClaim {
 public:
  WriterClaim() = default;
  ~WriterClaim() { Release(); }

  WriterClaim(const WriterClaim&) = delete;
  WriterClaim& operator=(const WriterClaim&) = delete;
  // Hands the claim over: `other` holds none after.
  WriterClaim(WriterClaim&& other) noexcept { *this = std::move(other); }
  WriterClaim& operator=(WriterClaim&& other) noexcept;

  // Creates the directory `path` where it is missing, as opening a database
  // does (one level), then claims it for writing, identified by its device
  // and inode: OK, with `*claim` holding it; IOError "store at <path> is
  // already open for writing (by process <pid>); ..." marked
  // FailureKind::kStoreInUse (StoreInUse's) while another store of this
  // process holds it, however either path is spelled; the database's own
  // error when the directory cannot be made, and IOError "cannot open store
  // at <path>: <reason>" when it cannot be read. REQUIRES: `*claim` holds
  // no claim. Thread-safe.
  static rocksdb::Status Take(const std::string& path, WriterClaim* claim);

  // Gives the claim up, for the next writer; nothing when none is held.
  void Release();

 private:
  bool held_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_ROCKSDB_WRITER_CLAIM_H_
