#include "storage/rocksdb/store_directory.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec/format.h"
#include "rocksdb/db.h"
#include "rocksdb/options.h"

#include "util/failure_mark.h"
#include "util/sync_point.h"

namespace vantorel::internal {

namespace {

namespace fs = std::filesystem;

// The files a first open writes before CURRENT names its database: the info
// log (and the logs of earlier attempts, renamed), the lock, the identity
// and the first manifest, each staged in a temporary file first.
constexpr const char* kFirstOpenFiles[] = {
    "LOCK",         "LOG", "IDENTITY", "MANIFEST-000001", "000000.dbtmp",
    "000001.dbtmp"};
constexpr std::string_view kOldInfoLogPrefix = "LOG.old.";

bool IsFirstOpenFile(const fs::directory_entry& entry) {
  std::error_code error;
  if (!entry.is_regular_file(error)) return false;
  const std::string name = entry.path().filename().string();
  for (const char* file : kFirstOpenFiles) {
    if (name == file) return true;
  }
  return name.size() > kOldInfoLogPrefix.size() &&
         name.compare(0, kOldInfoLogPrefix.size(), kOldInfoLogPrefix) == 0 &&
         name.find_first_not_of("0123456789", kOldInfoLogPrefix.size()) ==
             std::string::npos;
}

// Whether some entry of the directory `path` passes `test`. A failure to
// list it counts as one, so that callers leave the directory alone.
template <typename Test>
bool AnyEntry(const std::string& path, Test test) {
  std::error_code error;
  for (fs::directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    if (test(*it)) return true;
  }
  return static_cast<bool>(error);
}

// Whether the directory `path` holds nothing but what a first open that
// stopped before CURRENT left behind: a new store may be made there.
bool HoldsOnlyFirstOpenFiles(const std::string& path) {
  return !AnyEntry(path, [](const fs::directory_entry& entry) {
    return !IsFirstOpenFile(entry);
  });
}

// Whether `path` holds an options file: the database writes one at the end
// of every open and at every family it creates.
bool HoldsOptionsFile(const std::string& path) {
  return AnyEntry(path, [](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    return name.rfind("OPTIONS-", 0) == 0 &&
           name.find('.') == std::string::npos;
  });
}

template <size_t N>
bool IsOneOf(const char* const (&names)[N], const std::string& name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Whether a database with families `names` is a store: every family is one
// of ours (the expiry families included), and a family of ours beside the
// default one shows that a store made it. A first open that stopped before
// its first family leaves the default one alone, and no options file yet.
bool AreStoreFamilies(const std::string& path,
                      const std::vector<std::string>& names) {
  bool has_store_family = false;
  for (const std::string& name : names) {
    if (!IsOneOf(kFamilyNames, name) && !IsOneOf(kExpiryFamilyNames, name)) {
      return false;
    }
    has_store_family |= name != kFamilyNames[kDefaultFamily];
  }
  return has_store_family || !HoldsOptionsFile(path);
}

// The texts of the database's lock failures: another process holds the
// lock, or a database of this process does.
constexpr const char* kLockConflictTexts[] = {"While lock file",
                                              "lock hold by current process"};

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
  char file_id[64];
  std::snprintf(file_id, sizeof(file_id), "%02x:%02x:%llu",
                major(file_stat.st_dev), minor(file_stat.st_dev),
                static_cast<unsigned long long>(file_stat.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (fields >> number >> kind >> mode >> access >> pid >> file &&
        kind == "POSIX" && file == file_id) {
      return std::strtol(pid.c_str(), nullptr, 10);
    }
  }
  return 0;
}

// A listing reads CURRENT, then the manifest it names, which a writer may
// replace (and delete) in between; the next attempt reads the new one.
constexpr int kListingAttempts = 5;

// The families of the database at `path`, listed without opening it (which
// would write). The last attempt's failure once every attempt has failed.
rocksdb::Status ListFamilies(const std::string& path,
                             std::vector<std::string>* names) {
  rocksdb::Status s;
  for (int attempt = 0; attempt < kListingAttempts; ++attempt) {
    names->clear();
    ReachSyncPoint("CheckStoreFamilies:BeforeListing");
    s = rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, names);
    ReachSyncPoint("CheckStoreFamilies:AfterListing");
    if (s.ok()) break;
  }
  return s;
}

}  // namespace

bool HoldsStore(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(fs::path(path) / "CURRENT", error);
}

rocksdb::Status CheckStoreFamilies(const std::string& path,
                                   size_t* expiry_families) {
  *expiry_families = 0;
  std::vector<std::string> names;
  rocksdb::Status s = ListFamilies(path, &names);
  if (!s.ok()) return s;
  if (!AreStoreFamilies(path, names)) {
    return rocksdb::Status::InvalidArgument(
        path + " is a RocksDB database but not a vantorel store");
  }
  *expiry_families = static_cast<size_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& name) {
        return IsOneOf(kExpiryFamilyNames, name);
      }));
  return rocksdb::Status::OK();
}

rocksdb::Status CheckNotForeignDirectory(const std::string& path,
                                         size_t* expiry_families) {
  *expiry_families = 0;
  std::error_code error;
  if (!fs::is_directory(path, error)) return rocksdb::Status::OK();
  if (HoldsStore(path)) return CheckStoreFamilies(path, expiry_families);
  // An unreadable directory is left to the open, which reports why.
  const bool empty = fs::is_empty(path, error);
  if (error || empty || HoldsOnlyFirstOpenFiles(path)) {
    return rocksdb::Status::OK();
  }
  return rocksdb::Status::InvalidArgument(
      path + " is not a vantorel store and is not empty");
}

rocksdb::Status StoreInUse(const std::string& path) {
  const long holder = LockHolder((fs::path(path) / "LOCK").string());
  const std::string by =
      holder > 0 ? " (by process " + std::to_string(holder) + ")" : "";
  const std::string message =
      "store at " + path + " is already open for writing" + by +
      "; open it with read_only=True to read it meanwhile";
  return WithKind(rocksdb::Status::IOError(message), FailureKind::kStoreInUse);
}

rocksdb::Status ExplainLockConflict(const std::string& path,
                                    const rocksdb::Status& status) {
  return IsLockConflict(status) ? StoreInUse(path) : status;
}

}  // namespace vantorel::internal
