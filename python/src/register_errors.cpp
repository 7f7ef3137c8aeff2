#include "register_errors.h"

#include <cstring>

namespace py = pybind11;

namespace vantorel::python {

namespace {

enum ErrorClass {
  kVantorelError,
  kNotFoundError,
  kInvalidArgumentError,
  kIOError,
  kCorruptionError,
  kBusyError,
  kTimedOutError,
  kReadOnlyError,
  kErrorClassCount,
};

// The dotted names make the classes present themselves as members of the
// package `vantorel`, through which the extension module is imported.
constexpr const char* kQualifiedNames[kErrorClassCount] = {
    "vantorel.VantorelError",        "vantorel.NotFoundError",
    "vantorel.InvalidArgumentError", "vantorel.IOError",
    "vantorel.CorruptionError",      "vantorel.BusyError",
    "vantorel.TimedOutError",        "vantorel.ReadOnlyError",
};

// The engine's answer to a write on a read-only store (vantorel/store.h).
constexpr const char* kReadOnlyMessage = "store is open read-only";

// One strong reference per class for the life of the process. A module body
// run again (another interpreter) replaces them; raising uses the newest.
PyObject* error_classes[kErrorClassCount] = {};

ErrorClass ClassFor(rocksdb::Status::Code code) {
  switch (code) {
    case rocksdb::Status::kNotFound:
      return kNotFoundError;
    case rocksdb::Status::kCorruption:
      return kCorruptionError;
    case rocksdb::Status::kInvalidArgument:
      return kInvalidArgumentError;
    case rocksdb::Status::kIOError:
      return kIOError;
    case rocksdb::Status::kTimedOut:
      return kTimedOutError;
    case rocksdb::Status::kBusy:
    case rocksdb::Status::kTryAgain:
      return kBusyError;
    default:
      return kVantorelError;
  }
}

// Engine texts may carry arbitrary key or path bytes; undecodable ones are
// shown escaped rather than losing the exception.
[[noreturn]] void Raise(ErrorClass error_class, const std::string& message) {
  py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      message.data(), static_cast<Py_ssize_t>(message.size()),
      "backslashreplace"));
  if (!text) throw py::error_already_set();
  PyErr_SetObject(error_classes[error_class], text.ptr());
  throw py::error_already_set();
}

}  // namespace

void RegisterErrors(py::module_& m) {
  for (int i = 0; i < kErrorClassCount; ++i) {
    PyObject* base =
        i == kVantorelError ? PyExc_Exception : error_classes[kVantorelError];
    PyObject* error_class =
        PyErr_NewException(kQualifiedNames[i], base, nullptr);
    if (error_class == nullptr) throw py::error_already_set();
    error_classes[i] = error_class;
    const char* short_name = std::strchr(kQualifiedNames[i], '.') + 1;
    m.attr(short_name) = py::handle(error_class);
  }
}

void RaiseIfError(const rocksdb::Status& status) {
  if (status.ok()) return;
  // Other NotSupported answers (an unavailable estimate) stay VantorelError.
  if (status.IsNotSupported() && status.getState() != nullptr &&
      std::strcmp(status.getState(), kReadOnlyMessage) == 0) {
    Raise(kReadOnlyError, status.ToString());
  }
  Raise(ClassFor(status.code()), status.ToString());
}

void RaiseVantorelError(const std::string& message) {
  Raise(kVantorelError, message);
}

void RaiseIfGetError(const rocksdb::Status& status, const std::string& key) {
  if (status.IsNotFound()) Raise(kNotFoundError, "Key not found: " + key);
  RaiseIfError(status);
}

}  // namespace vantorel::python
