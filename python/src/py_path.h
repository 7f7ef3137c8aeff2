// File system paths between Python and the engine, which takes a path as
// the bytes the operating system uses for it. Python shows a file name that
// is not valid in the file system's encoding as a str with surrogate escapes
// (os.fsdecode); these conversions keep such names round-tripping.

#ifndef VANTOREL_PYTHON_PY_PATH_H_
#define VANTOREL_PYTHON_PY_PATH_H_

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace vantorel::python {

// A path argument as its bytes. Converts from str, bytes, bytearray and any
// path-like object (os.fspath); a str is encoded as os.fsencode does, so
// surrogate escapes turn back into the bytes they stand for.
struct FsPath {
  std::string bytes;
};

// `path` as os.fsdecode shows it; never fails on a path.
inline pybind11::str PathToPython(const std::string& path) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(
      path.data(), static_cast<Py_ssize_t>(path.size()));
  if (text == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(text);
}

}  // namespace vantorel::python

namespace pybind11::detail {

template <>
struct type_caster<vantorel::python::FsPath> {
  // Shown as `str` in signatures, as the parameter always was.
  PYBIND11_TYPE_CASTER(vantorel::python::FsPath, const_name("str"));

  bool load(handle argument, bool convert) {
    object source = reinterpret_borrow<object>(argument);
    if (!PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()) &&
        !PyByteArray_Check(source.ptr())) {
      // A path-like object gives its str or bytes.
      source = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
      if (!source) {
        PyErr_Clear();  // the standard report for an unconvertible argument
        return false;
      }
    }
    if (PyUnicode_Check(source.ptr())) {
      PyObject* encoded = PyUnicode_EncodeFSDefault(source.ptr());
      if (encoded == nullptr) {
        PyErr_Clear();  // the standard report for an unconvertible argument
        return false;
      }
      value.bytes.assign(PyBytes_AS_STRING(encoded),
                         static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
      Py_DECREF(encoded);
      return true;
    }
    make_caster<std::string> raw;
    if (!raw.load(source, convert)) return false;
    value.bytes = cast_op<std::string&&>(std::move(raw));
    return true;
  }
};

}  // namespace pybind11::detail

#endif  // VANTOREL_PYTHON_PY_PATH_H_
