// The module's exception classes and the one place where an engine status
// becomes a Python exception.

#ifndef VANTOREL_PYTHON_REGISTER_ERRORS_H_
#define VANTOREL_PYTHON_REGISTER_ERRORS_H_

#include <pybind11/pybind11.h>

#include <string>

#include "rocksdb/status.h"

namespace vantorel::python {

// Creates VantorelError and its subclasses as "vantorel.<Name>" (seven
// direct ones, and StoreInUseError under IOError) and adds them to `m`.
// NotFoundError is a KeyError as well. The classes are kept process-wide
// for the raising functions.
void RegisterErrors(pybind11::module_& m);

// Returns on OK; otherwise raises the class mapped from the status code with
// the status's text as message (throws pybind11::error_already_set); the
// engine's failure kinds (vantorel/failure.h) come first: a write refused by
// a read-only store raises ReadOnlyError, an open refused because the store
// is open for writing elsewhere StoreInUseError, an interrupted long call
// KeyboardInterrupt.
void RaiseIfError(const rocksdb::Status& status);

// Raises VantorelError with `message`.
[[noreturn]] void RaiseVantorelError(const std::string& message);

// As RaiseIfError, but NotFound raises NotFoundError "Key not found: <key>".
void RaiseIfGetError(const rocksdb::Status& status, const std::string& key);

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_REGISTER_ERRORS_H_
