// Engine bytes to Python objects, shared by the methods that read.

#ifndef VANTOREL_PYTHON_PY_CONVERT_H_
#define VANTOREL_PYTHON_PY_CONVERT_H_

#include <pybind11/pybind11.h>

#include <string_view>

namespace vantorel::python {

// A new reference to `value` as bytes, or with `decode` as str; null with
// the Python error set (UnicodeDecodeError when it is not UTF-8). Runs no
// Python code: bytes and str are not tracked by the cycle collector.
inline PyObject* NewValueObject(std::string_view value, bool decode) {
  const auto size = static_cast<Py_ssize_t>(value.size());
  return decode ? PyUnicode_DecodeUTF8(value.data(), size, nullptr)
                : PyBytes_FromStringAndSize(value.data(), size);
}

// NewValueObject, raising its error.
inline pybind11::object ValueToPython(std::string_view value, bool decode) {
  PyObject* object = NewValueObject(value, decode);
  if (object == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(object);
}

// A key as str when it is UTF-8, else as bytes: never fails on a key.
inline pybind11::object KeyToPython(std::string_view key) {
  PyObject* text = PyUnicode_DecodeUTF8(
      key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
  if (text != nullptr)
    return pybind11::reinterpret_steal<pybind11::object>(text);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    throw pybind11::error_already_set();
  }
  PyErr_Clear();
  return pybind11::bytes(key.data(), key.size());
}

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_PY_CONVERT_H_
