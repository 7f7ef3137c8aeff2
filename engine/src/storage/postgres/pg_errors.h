// PostgreSQL's failures as statuses, decided by SQLSTATE (never by message
// text), with every message sanitized of the URL's secrets.
//
//   55P03 lock_not_available    TimedOut, subcode kLockTimeout (retryable)
//   40P01 deadlock_detected     Busy, subcode kDeadlock (retryable)
//   40001 serialization_failure Busy (retryable)
//   a lost connection           IOError "PostgreSQL connection lost: ..."
//   anything else               IOError "PostgreSQL error <SQLSTATE>: ..."

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_ERRORS_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_ERRORS_H_

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "rocksdb/status.h"

namespace vantorel::internal {

// OK for a result that succeeded; the mapped failure otherwise. A null
// result, or one aborted because an earlier statement of its pipeline
// failed, is IOError.
rocksdb::Status StatusOfResult(const PGresult* result,
                               const std::vector<std::string>& secrets);

// IOError "PostgreSQL connection lost: <libpq's message>", sanitized.
rocksdb::Status ConnectionLost(PGconn* conn,
                               const std::vector<std::string>& secrets);

// The retryable status of a lock not had without waiting.
rocksdb::Status LockNotAvailable();

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_ERRORS_H_
