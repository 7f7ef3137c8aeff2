// How the engine marks a status with its FailureKind (vantorel/failure.h).

#ifndef VANTOREL_SRC_UTIL_FAILURE_MARK_H_
#define VANTOREL_SRC_UTIL_FAILURE_MARK_H_

#include "rocksdb/status.h"
#include "vantorel/failure.h"

namespace vantorel::internal {

// `status` marked as `kind`: code, subcode and message unchanged (the mark
// travels in the severity field, in values past every severity the
// database library uses, so no status of its own can carry one).
// REQUIRES: `status` has the code the kind names (vantorel/failure.h).
rocksdb::Status WithKind(const rocksdb::Status& status, FailureKind kind);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_UTIL_FAILURE_MARK_H_
