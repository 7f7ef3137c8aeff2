/*
 * Inspects a store's directory around an open. Before it, the CURRENT file tells a store from a
 * folder of unrelated files; after a failed one, the status text is matched against known lock
 * messages and the holder is looked up in /proc/locks. File system errors are not reported from
 * here: they count as no store found, no objection or no known holder.
 */
#include "store_directory.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "failure_mark.h"

namespace vantorel::internal {

namespace {

namespace fs = std::filesystem;

// The texts of the database's lock failures: another process holds the
// lock, or a database of this process does.
constexpr const char* kLockConflictTexts[] = {"While lock file",
                                              "lock hold by current process"};

// An IOError has many causes, so the message text has to tell a lock conflict apart; with other
// wording the status passes through unexplained.
bool IsLockConflict(const rocksdb::Status& status) {
  if (!status.IsIOError()) return false;
  const std::string text = status.ToString();
  for (const char* conflict : kLockConflictTexts) {
    if (text.find(conflict) != std::string::npos) return true;
  }
  return false;
}

// The process holding a POSIX lock on `lock_file`, from /proc/locks (lines
// like "1: POSIX  ADVISORY  WRITE 1234 fe:00:2146407 0 EOF", the file named
// as major:minor:inode in hex, hex, decimal); 0 when not shown.
long LockHolder(const std::string& lock_file) {
  struct stat file_stat {};
  if (stat(lock_file.c_str(), &file_stat) != 0) return 0;
  // Two 32-bit numbers in hex, a 64-bit inode in decimal, two colons and the final NUL take at
  // most 39 bytes.
  char file_id[64];
  std::snprintf(file_id, sizeof(file_id), "%02x:%02x:%llu",
                major(file_stat.st_dev), minor(file_stat.st_dev),
                static_cast<unsigned long long>(file_stat.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    // A process still waiting for a lock is listed with "->" before the kind, which shifts the
    // fields; the kind test then skips that line, so a waiter is not taken for the holder.
    if (fields >> number >> kind >> mode >> access >> pid >> file &&
        kind == "POSIX" && file == file_id) {
      return std::strtol(pid.c_str(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

bool HoldsStore(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(fs::path(path) / "CURRENT", error);
}

rocksdb::Status CheckNotForeignDirectory(const std::string& path) {
  std::error_code error;
  if (!fs::is_directory(path, error) || HoldsStore(path)) {
    return rocksdb::Status::OK();
  }
  // is_empty returns false when it fails, so `error` is tested too; otherwise an unreadable
  // directory would be reported as not empty.
  const bool empty = fs::is_empty(path, error);
  if (error || empty) return rocksdb::Status::OK();
  return rocksdb::Status::InvalidArgument(
      path + " is not a vantorel store and is not empty");
}

rocksdb::Status ExplainLockConflict(const std::string& path,
                                    const rocksdb::Status& status) {
  // Any other status, OK included, goes back unchanged.
  if (!IsLockConflict(status)) return status;
  const long holder = LockHolder((fs::path(path) / "LOCK").string());
  // A pid of zero or below names no process, and the message then leaves that part out.
  const std::string by =
      holder > 0 ? " (by process " + std::to_string(holder) + ")" : "";
  const std::string message =
      "store at " + path + " is already open for writing" + by +
      "; open it with read_only=True to read it meanwhile";
  return WithKind(rocksdb::Status::IOError(message), FailureKind::kStoreInUse);
}

}  // namespace vantorel::internal
