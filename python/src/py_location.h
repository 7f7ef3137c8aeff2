// A store's location as Python shows it: a directory as the file system
// names it, a PostgreSQL URL with its password (if any) replaced, so that
// reprs, the path attribute and messages never carry a secret.

#ifndef VANTOREL_PYTHON_PY_LOCATION_H_
#define VANTOREL_PYTHON_PY_LOCATION_H_

#include <pybind11/pybind11.h>

#include <string>

#include "py_path.h"
#include "vantorel/location.h"

namespace vantorel::python {

// RedactLocation(location) as os.fsdecode shows it.
inline pybind11::str LocationToPython(const std::string& location) {
  return PathToPython(RedactLocation(location));
}

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_PY_LOCATION_H_
