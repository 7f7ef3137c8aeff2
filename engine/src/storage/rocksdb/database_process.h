// Which process may use databases. The database library runs its
// background work (flushes, compactions, file purges, its timer) in threads
// of pools shared by the whole process. A child made by fork() inherits the
// pools' bookkeeping but not their threads: a database opened there queues
// work that nothing runs, and its first flush, at the latest at Close, waits
// for ever. A database inherited from the parent is worse: its files and
// locks are the parent's, shared through the copied descriptors. A process
// that has never opened a database has started none of those threads, so
// its children open stores as any process does.

#ifndef VANTOREL_SRC_STORAGE_ROCKSDB_DATABASE_PROCESS_H_
#define VANTOREL_SRC_STORAGE_ROCKSDB_DATABASE_PROCESS_H_

#include <cstdint>

#include "rocksdb/status.h"

namespace vantorel::internal {

// Claims the database's background threads for the calling process, before
// it opens a database: OK in the first process that does so, and in it
// again; NotSupported "cannot open a store in a process forked from one that
// has opened a store: ..." (saying to open it in a freshly started process)
// in a process forked, directly or not, from one that claimed them.
//
// From the first claim on, every child forked, directly or not, from the
// claiming process ends without running the exit handlers and static
// destructors it inherited (the C streams are flushed first): the
// library's process-wide objects there wait, as they are destroyed, for
// threads that stayed in the parent. Handlers the child registered itself
// still run, before it ends with exit()'s status. Thread-safe.
rocksdb::Status ClaimDatabaseThreads();

// OK in the process whose ForkGeneration() was `opener_generation`;
// NotSupported "store was opened in another process; open it again in this
// one" in a child forked from it, directly or not. Thread-safe; lock-free.
rocksdb::Status CheckOpenerProcess(uint64_t opener_generation);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_ROCKSDB_DATABASE_PROCESS_H_
