// Which process may open databases. The database library runs its
// background work (flushes, compactions, file purges, its timer) in threads
// of pools shared by the whole process. A child made by fork() inherits the
// pools' bookkeeping but not their threads: a database opened there queues
// work that nothing runs, and its first flush, at the latest at Close, waits
// for ever. A process that has never opened a database has started none of
// those threads, so its children open stores as any process does.

#ifndef VANTOREL_SRC_DATABASE_PROCESS_H_
#define VANTOREL_SRC_DATABASE_PROCESS_H_

#include "rocksdb/status.h"

namespace vantorel::internal {

// Claims the database's background threads for the calling process, before
// it opens a database: OK in the first process that does so, and in it
// again; NotSupported "cannot open a store in a process forked from one that
// has opened a store: ..." (saying to open it in a freshly started process)
// in a process forked, directly or not, from one that claimed them. Touches
// nothing else. Thread-safe.
rocksdb::Status ClaimDatabaseThreads();

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_DATABASE_PROCESS_H_
