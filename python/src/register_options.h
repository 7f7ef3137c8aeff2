// Python classes for the engine's configuration and reporting records.

#ifndef VANTOREL_PYTHON_REGISTER_OPTIONS_H_
#define VANTOREL_PYTHON_REGISTER_OPTIONS_H_

#include <pybind11/pybind11.h>

namespace vantorel::python {

// Defines DedupMode, NormalizationMode, Options and HealthStats, in that
// order; Store.open's default Options needs them defined first.
void RegisterOptions(pybind11::module_& m);

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_REGISTER_OPTIONS_H_
