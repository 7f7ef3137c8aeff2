// A store's location as Python shows it: a directory as the file system
// names it, a PostgreSQL URL with its password (if any) replaced, so that
// reprs, the path attribute and messages never carry a secret.

#ifndef VANTOREL_PYTHON_PY_LOCATION_H_
#define VANTOREL_PYTHON_PY_LOCATION_H_

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vantorel::python {

// `location` with the password of a PostgreSQL URL (the user info's and
// any "password" parameter's) replaced; any other location unchanged.
std::string RedactedLocation(const std::string& location);

// RedactedLocation(location) as os.fsdecode shows it.
pybind11::str LocationToPython(const std::string& location);

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_PY_LOCATION_H_
