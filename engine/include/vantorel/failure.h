// Failures that callers tell apart beyond their status code. The engine
// marks them inside the rocksdb::Status it returns, and KindOf reads the
// mark, never the message, so that rewording a message cannot change how a
// failure is classified.

#ifndef VANTOREL_FAILURE_H_
#define VANTOREL_FAILURE_H_

#include <cstdint>

#include "rocksdb/status.h"

namespace vantorel {

enum class FailureKind : int32_t {
  kOther = 0,   // none of the kinds below; OK included
  kReadOnly,    // NotSupported: a write refused by a store open read-only
  kStoreInUse,  // IOError: Open refused because another process has the
                // store open for writing
  kInterrupted,  // Incomplete: a long operation stopped by its
                 // OperationControl (vantorel/operation_control.h)
};

// The kind `status` carries, from its code and the engine's mark. A status
// that did not come from the engine, or whose code is not the kind's, is
// kOther. Thread-safe.
FailureKind KindOf(const rocksdb::Status& status);

}  // namespace vantorel

#endif  // VANTOREL_FAILURE_H_
