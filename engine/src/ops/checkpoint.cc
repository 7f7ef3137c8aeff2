// Checkpoint: an online copy of the store through the database's checkpoint
// facility (Database::Checkpoint; on RocksDB it flushes the memtables and
// keeps the write-ahead logs it needs, so the copy holds exactly the
// transactions committed before it was taken).


#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "state/store_state.h"
#include "util/sync_point.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

// The database stages its copy at "<dir>.tmp" and deletes what it finds
// there first, so it is given a directory inside the staging path, which
// this call makes and no one else writes to.
constexpr char kCopyName[] = "checkpoint";

// `dir` without its trailing slashes: "x/" names what "x" names, but lstat
// of "x/" fails for a file (ENOTDIR) and for a dangling link (ENOENT).
std::string WithoutTrailingSlashes(const std::string& dir) {
  return dir.substr(0, dir.find_last_not_of('/') + 1);
}

rocksdb::Status CannotMake(const std::string& dir, int error) {
  const std::string message =
      "checkpoint directory cannot be made at " + dir + ": " +
      std::strerror(error);
  return error == ENOENT || error == ENOTDIR
             ? rocksdb::Status::InvalidArgument(message)
             : rocksdb::Status::IOError(message);
}

rocksdb::Status CheckDestination(const std::string& dir) {
  // Checked here so the message names the directory; the database would
  // refuse it too, less clearly.
  if (dir.empty() || dir.find('\0') != std::string::npos) {
    return rocksdb::Status::InvalidArgument(
        "checkpoint directory is empty or contains a NUL byte");
  }
  const std::string path = WithoutTrailingSlashes(dir);
  struct stat entry {};
  // "/" and every other existing entry, a dangling link included.
  if (path.empty() || lstat(path.c_str(), &entry) == 0) {
    return rocksdb::Status::InvalidArgument("checkpoint directory exists: " +
                                            dir);
  }
  return errno == ENOENT ? rocksdb::Status::OK() : CannotMake(dir, errno);
}

// Makes the staging directory: failing when anything is there, so that
// nothing put there by others is ever the database's to delete.
rocksdb::Status ClaimStaging(const std::string& dir,
                             const std::string& staging) {
  if (mkdir(staging.c_str(), 0700) == 0) return rocksdb::Status::OK();
  if (errno != EEXIST) return CannotMake(dir, errno);
  return rocksdb::Status::InvalidArgument(
      "checkpoint staging path exists: " + staging +
      " (the copy is staged there; move it away)");
}

// Removes what this call made under `staging`, and `staging` itself unless
// someone else put something there meanwhile.
void ReleaseStaging(const std::string& staging) {
  std::error_code ignored;
  std::filesystem::remove_all(staging + "/" + kCopyName, ignored);
  rmdir(staging.c_str());
}

}  // namespace

rocksdb::Status Store::Checkpoint(const std::string& dir) {
  // A read-only store is a secondary instance: its file list lags the
  // writer's, which may have retired files it names, so its copy could miss
  // committed data.
  rocksdb::Status s = state_->CheckWritable();
  if (s.ok()) s = CheckDestination(dir);
  const std::string path = WithoutTrailingSlashes(dir);
  const std::string staging = path + ".tmp";
  if (s.ok()) s = ClaimStaging(dir, staging);
  if (!s.ok()) return s;
  internal::ReachSyncPoint("Checkpoint:AfterStagingClaimed");
  const std::string copy = staging + "/" + kCopyName;
  s = state_->database->Checkpoint(copy);
  if (s.ok() && std::rename(copy.c_str(), path.c_str()) != 0) {
    s = rocksdb::Status::IOError("cannot move the checkpoint to " + dir,
                                 std::strerror(errno));
  }
  ReleaseStaging(staging);
  return s;
}

}  // namespace vantorel
