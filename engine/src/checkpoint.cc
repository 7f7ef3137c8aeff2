// Checkpoint: an online copy of the store through the database's checkpoint
// facility. It flushes the memtables and keeps the write-ahead logs it needs,
// so the copy holds exactly the transactions committed before it was taken.

#include "rocksdb/utilities/checkpoint.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "store_state.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

// Whether anything is at `path`, a dangling symbolic link included.
bool Occupied(const std::string& path) {
  struct stat entry {};
  return lstat(path.c_str(), &entry) == 0;
}

// The directory in which the database stages the copy: `dir` without its
// trailing slashes, then ".tmp". The database deletes what it finds there
// first, following a symbolic link into its target.
std::string StagingDir(const std::string& dir) {
  return dir.substr(0, dir.find_last_not_of('/') + 1) + ".tmp";
}

rocksdb::Status CheckDestination(const std::string& dir) {
  // Checked here so the message names the directory; the database would
  // refuse it too, less clearly.
  if (dir.empty() || dir.find('\0') != std::string::npos) {
    return rocksdb::Status::InvalidArgument(
        "checkpoint directory is empty or contains a NUL byte");
  }
  if (Occupied(dir)) {
    return rocksdb::Status::InvalidArgument("checkpoint directory exists: " +
                                            dir);
  }
  const std::string staging = StagingDir(dir);
  if (Occupied(staging)) {
    return rocksdb::Status::InvalidArgument(
        "checkpoint staging path exists: " + staging +
        " (the copy is staged there; move it away)");
  }
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status Store::Checkpoint(const std::string& dir) {
  // A read-only store is a secondary instance: its file list lags the
  // writer's, which may have retired files it names, so its copy could miss
  // committed data.
  rocksdb::Status s = state_->CheckWritable();
  if (s.ok()) s = CheckDestination(dir);
  if (!s.ok()) return s;
  rocksdb::Checkpoint* raw = nullptr;
  s = rocksdb::Checkpoint::Create(state_->db.get(), &raw);
  if (!s.ok()) return s;
  const std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
  return checkpoint->CreateCheckpoint(dir);
}

}  // namespace vantorel
