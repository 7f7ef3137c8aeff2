#include "database_process.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace vantorel::internal {

namespace {

// The process that first opened a database; 0 until then. A forked child
// keeps its parent's value, which is not its own pid.
std::atomic<pid_t> database_process{0};

}  // namespace

rocksdb::Status ClaimDatabaseThreads() {
  const pid_t self = getpid();
  pid_t claimed = 0;
  if (database_process.compare_exchange_strong(claimed, self) ||
      claimed == self) {
    return rocksdb::Status::OK();
  }
  return rocksdb::Status::NotSupported(
      "cannot open a store in a process forked from one that has opened a "
      "store: the database's background threads do not survive fork(); open "
      "it in a freshly started process (in Python, one started with the "
      "\"spawn\" or \"forkserver\" multiprocessing method)");
}

}  // namespace vantorel::internal
