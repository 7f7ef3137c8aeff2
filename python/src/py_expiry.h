// A key's expiry between Python and the engine: the `ttl=` and `expire_at=`
// keywords of the writing methods, and expiry times read back.

#ifndef VANTOREL_PYTHON_PY_EXPIRY_H_
#define VANTOREL_PYTHON_PY_EXPIRY_H_

#include <pybind11/pybind11.h>

#include <cstdint>

#include "vantorel/put_options.h"

namespace vantorel::python {

// The PutOptions of a write given `ttl` and `expire_at`, each None when not
// given; both None is no expiry. `ttl` is seconds from the write, an int or
// float above 0, kept to the microsecond (a tiny positive ttl stays
// positive). `expire_at` is a datetime with a timezone or a UNIX timestamp
// (int or float); a time already past stores the key expired. Raises
// TypeError for both at once or a value of another type (bool included),
// ValueError for a ttl not above 0, a naive datetime, or a value that is not
// finite or beyond the engine's range. Runs Python code: call it with the
// interpreter lock held, before the engine call.
PutOptions ExpiryFromPython(const pybind11::handle& ttl,
                            const pybind11::handle& expire_at);

// An engine expiry time, microseconds since the Unix epoch, as UNIX seconds
// (float); None for 0, no expiry.
pybind11::object ExpiryToPython(uint64_t expire_at_us);

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_PY_EXPIRY_H_
