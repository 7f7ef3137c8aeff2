// Engine bytes to Python objects, shared by the read methods.

#ifndef VANTOREL_PYTHON_PY_CONVERT_H_
#define VANTOREL_PYTHON_PY_CONVERT_H_

#include <pybind11/pybind11.h>

#include <string_view>

namespace vantorel::python {

// A value as bytes, or with `decode` as str (UnicodeDecodeError when it is
// not UTF-8).
inline pybind11::object ValueToPython(std::string_view value, bool decode) {
  if (decode) return pybind11::str(value.data(), value.size());
  return pybind11::bytes(value.data(), value.size());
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
