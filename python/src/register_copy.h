// vantorel.copy: a store copied, record for record, to a new place.

#ifndef VANTOREL_PYTHON_REGISTER_COPY_H_
#define VANTOREL_PYTHON_REGISTER_COPY_H_

#include <pybind11/pybind11.h>

namespace vantorel::python {

// copy. Options must be defined already, for its default.
void RegisterCopy(pybind11::module_& m);

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_REGISTER_COPY_H_
