#include "storage/rocksdb/writer_claim.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "rocksdb/env.h"
#include "storage/rocksdb/store_directory.h"

namespace vantorel::internal {

namespace {

using DirectoryId = std::pair<dev_t, ino_t>;

struct Claims {
  std::mutex mutex;
  std::set<DirectoryId> held;  // guarded by mutex
};

Claims& TheClaims() {
  static Claims* claims = new Claims();  // never destroyed: exit order
  return *claims;
}

}  // namespace

rocksdb::Status WriterClaim::Take(const std::string& path,
                                  WriterClaim* claim) {
  // A directory that is missing has no identity yet. Made as the database's
  // open makes it, with the same failure, so that doing it first changes
  // nothing on disk or in what the caller is told.
  rocksdb::Status s = rocksdb::Env::Default()->CreateDirIfMissing(path);
  if (!s.ok()) return s;
  struct stat directory {};
  if (stat(path.c_str(), &directory) != 0) {
    return rocksdb::Status::IOError("cannot open store at " + path + ": " +
                                    std::strerror(errno));
  }
  const DirectoryId id{directory.st_dev, directory.st_ino};
  Claims& claims = TheClaims();
  {
    std::lock_guard<std::mutex> lock(claims.mutex);
    if (!claims.held.insert(id).second) return StoreInUse(path);
  }
  claim->held_ = true;
  claim->device_ = id.first;
  claim->inode_ = id.second;
  return rocksdb::Status::OK();
}

WriterClaim& WriterClaim::operator=(WriterClaim&& other) noexcept {
  if (this == &other) return *this;
  Release();
  held_ = std::exchange(other.held_, false);
  device_ = other.device_;
  inode_ = other.inode_;
  return *this;
}

void WriterClaim::Release() {
  if (!held_) return;
  Claims& claims = TheClaims();
  std::lock_guard<std::mutex> lock(claims.mutex);
  claims.held.erase({device_, inode_});
  held_ = false;
}

}  // namespace vantorel::internal
