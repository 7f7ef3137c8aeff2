#include "storage/rocksdb/database_process.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "util/fork_generation.h"

namespace vantorel::internal {

namespace {

// One more than the fork generation of the process that first claimed the
// threads; 0 until then. A forked child keeps its parent's value, which is
// not one more than its own generation.
std::atomic<uint64_t> claimed_in{0};

// Ends a forked child once the exit handlers it registered itself have
// run. The handlers it inherited include the destructors of the library's
// process-wide timer and thread pools, which join threads that exist only
// in the parent and destroy condition variables copied while those threads
// waited on them: either waits for ever. Skipping them is safe: the child
// ends, and what they would free goes with it.
void EndWithoutInheritedExitHandlers(int status, void* /*unused*/) {
  std::fflush(nullptr);
  _exit(status);
}

// Runs in the child at every fork after a claim, with only the forking
// thread: registered then, the handler runs before every inherited one.
void GuardExitInChild() {
  on_exit(&EndWithoutInheritedExitHandlers, nullptr);
}

}  // namespace

rocksdb::Status ClaimDatabaseThreads() {
  const uint64_t self = ForkGeneration() + 1;
  uint64_t claimed = 0;
  if (claimed_in.compare_exchange_strong(claimed, self)) {
    pthread_atfork(nullptr, nullptr, &GuardExitInChild);
    return rocksdb::Status::OK();
  }
  if (claimed == self) return rocksdb::Status::OK();
  return rocksdb::Status::NotSupported(
      "cannot open a store in a process forked from one that has opened a "
      "store: the database's background threads do not survive fork(); open "
      "it in a freshly started process (in Python, one started with the "
      "\"spawn\" or \"forkserver\" multiprocessing method)");
}

rocksdb::Status CheckOpenerProcess(uint64_t opener_generation) {
  if (ForkGeneration() == opener_generation) return rocksdb::Status::OK();
  return rocksdb::Status::NotSupported(
      "store was opened in another process; open it again in this one");
}

}  // namespace vantorel::internal
