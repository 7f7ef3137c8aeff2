#include "register_errors.h"

#include <cstring>

#include "vantorel/failure.h"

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
  kStoreInUseError,
  kErrorClassCount,
};

// The dotted names make the classes present themselves as members of the
// package `vantorel`, through which the extension module is imported.
constexpr const char* kQualifiedNames[kErrorClassCount] = {
    "vantorel.VantorelError",        "vantorel.NotFoundError",
    "vantorel.InvalidArgumentError", "vantorel.IOError",
    "vantorel.CorruptionError",      "vantorel.BusyError",
    "vantorel.TimedOutError",        "vantorel.ReadOnlyError",
    "vantorel.StoreInUseError",
};

// Each class derives from VantorelError but these.
ErrorClass BaseOf(ErrorClass error_class) {
  return error_class == kStoreInUseError ? kIOError : kVantorelError;
}

// NotFoundError is also a KeyError, so that code written for any mapping
// catches a missing key; it keeps the plain message of its other classes
// instead of KeyError's quoted one.
constexpr const char* kNotFoundDoc =
    "A key (or a store) that is not there.\n\nAlso a KeyError, so that code "
    "written for mappings catches it.";

constexpr const char* kStoreInUseDoc =
    "Opening for writing a store that another process (or this one) has "
    "open for writing.\n\nAn IOError: open the store with read_only=True "
    "to read it meanwhile, or write through the process that has it open.";

// One strong reference per class for the life of the process. A module body
// run again (another interpreter) replaces them; raising uses the newest.
PyObject* error_classes[kErrorClassCount] = {};

ErrorClass ClassForCode(rocksdb::Status::Code code) {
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

// The engine's own kinds first: a read-only store's refusal is
// NotSupported, whose other answers (an unavailable estimate) stay
// VantorelError.
ErrorClass ClassFor(const rocksdb::Status& status) {
  switch (KindOf(status)) {
    case FailureKind::kReadOnly:
      return kReadOnlyError;
    case FailureKind::kStoreInUse:
      return kStoreInUseError;
    case FailureKind::kInterrupted:  // raised before, as KeyboardInterrupt
    case FailureKind::kOther:
      break;
  }
  return ClassForCode(status.code());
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

const char* DocOf(ErrorClass error_class) {
  switch (error_class) {
    case kNotFoundError:
      return kNotFoundDoc;
    case kStoreInUseError:
      return kStoreInUseDoc;
    default:
      return nullptr;
  }
}

// Creates one class; NotFoundError gets KeyError as a second base and
// BaseException's str (the message as given).
PyObject* NewErrorClass(ErrorClass error_class) {
  py::object base = py::reinterpret_borrow<py::object>(
      error_class == kVantorelError ? PyExc_Exception
                                    : error_classes[BaseOf(error_class)]);
  py::object dict = py::none();
  if (error_class == kNotFoundError) {
    base = py::make_tuple(base, py::handle(PyExc_KeyError));
    py::dict members;
    members["__str__"] = py::handle(PyExc_BaseException).attr("__str__");
    dict = members;
  }
  return PyErr_NewExceptionWithDoc(kQualifiedNames[error_class],
                                   DocOf(error_class), base.ptr(),
                                   dict.is_none() ? nullptr : dict.ptr());
}

}  // namespace

void RegisterErrors(py::module_& m) {
  for (int i = 0; i < kErrorClassCount; ++i) {
    PyObject* error_class = NewErrorClass(static_cast<ErrorClass>(i));
    if (error_class == nullptr) throw py::error_already_set();
    error_classes[i] = error_class;
    const char* short_name = std::strchr(kQualifiedNames[i], '.') + 1;
    m.attr(short_name) = py::handle(error_class);
  }
}

void RaiseIfError(const rocksdb::Status& status) {
  if (status.ok()) return;
  if (KindOf(status) == FailureKind::kInterrupted) {
    PyErr_SetString(PyExc_KeyboardInterrupt, status.ToString().c_str());
    throw py::error_already_set();
  }
  Raise(ClassFor(status), status.ToString());
}

void RaiseVantorelError(const std::string& message) {
  Raise(kVantorelError, message);
}

void RaiseIfGetError(const rocksdb::Status& status, const std::string& key) {
  if (status.IsNotFound()) Raise(kNotFoundError, "Key not found: " + key);
  RaiseIfError(status);
}

}  // namespace vantorel::python
