// The store server inside the extension: `vantorel serve` runs it. Built
// only with the server library (VANTOREL_HAS_SERVER).

#ifndef VANTOREL_PYTHON_REGISTER_SERVER_H_
#define VANTOREL_PYTHON_REGISTER_SERVER_H_

#include <pybind11/pybind11.h>

namespace vantorel::python {

// _serve, _server_usage and _server_socket_path.
void RegisterServer(pybind11::module_& m);

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_REGISTER_SERVER_H_
