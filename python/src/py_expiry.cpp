#include "py_expiry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace py = pybind11;

namespace vantorel::python {

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMaxWholeSeconds =
    std::numeric_limits<int64_t>::max() / kMicrosPerSecond;
// 2^63, exact as a double: the first magnitude an int64 cannot hold.
constexpr double kInt64Bound = 9223372036854775808.0;

std::string TypeName(const py::handle& value) {
  return Py_TYPE(value.ptr())->tp_name;
}

// An int or a float. A bool is an int, but ttl=True is a mistake rather
// than one second.
bool IsSeconds(const py::handle& value) {
  PyObject* object = value.ptr();
  return !PyBool_Check(object) &&
         (PyLong_Check(object) || PyFloat_Check(object));
}

// `seconds` (IsSeconds holds) in whole microseconds, a float's to the
// nearest. ValueError "<name> ..." when not finite or beyond int64.
int64_t Microseconds(const py::handle& seconds, const char* name) {
  if (PyLong_Check(seconds.ptr())) {
    int overflow = 0;
    const long long whole =
        PyLong_AsLongLongAndOverflow(seconds.ptr(), &overflow);
    if (whole == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || whole > kMaxWholeSeconds ||
        whole < -kMaxWholeSeconds) {
      throw py::value_error(std::string(name) + " is out of range");
    }
    return whole * kMicrosPerSecond;
  }
  const double value = PyFloat_AS_DOUBLE(seconds.ptr());
  if (!std::isfinite(value)) {
    throw py::value_error(std::string(name) + " must be finite");
  }
  const double micros = std::round(value * kMicrosPerSecond);
  if (std::fabs(micros) >= kInt64Bound) {
    throw py::value_error(std::string(name) + " is out of range");
  }
  return static_cast<int64_t>(micros);
}

std::chrono::microseconds Ttl(const py::handle& ttl) {
  if (!IsSeconds(ttl)) {
    throw py::type_error(
        "ttl must be a number of seconds (int or float), not " +
        TypeName(ttl));
  }
  const int positive =
      PyObject_RichCompareBool(ttl.ptr(), py::int_(0).ptr(), Py_GT);
  if (positive < 0) throw py::error_already_set();
  if (positive == 0) {
    throw py::value_error("ttl must be positive, not " +
                          py::repr(ttl).cast<std::string>());
  }
  // Never rounded to 0, which the engine reads as no expiry.
  return std::chrono::microseconds(
      std::max<int64_t>(1, Microseconds(ttl, "ttl")));
}

// Microseconds from the Unix epoch to the aware datetime `moment`, exactly
// (a datetime's range, years 1 to 9999, fits int64 microseconds).
int64_t DatetimeMicroseconds(const py::handle& moment,
                             const py::module_& datetime) {
  if (moment.attr("utcoffset")().is_none()) {
    throw py::value_error(
        "expire_at must be a datetime with a timezone: a naive one could "
        "mean any of them");
  }
  const py::object epoch = datetime.attr("datetime")(
      1970, 1, 1, py::arg("tzinfo") = datetime.attr("timezone").attr("utc"));
  const auto since = py::reinterpret_steal<py::object>(
      PyNumber_Subtract(moment.ptr(), epoch.ptr()));
  if (!since) throw py::error_already_set();
  return (since.attr("days").cast<int64_t>() * 86'400 +
          since.attr("seconds").cast<int64_t>()) *
             kMicrosPerSecond +
         since.attr("microseconds").cast<int64_t>();
}

uint64_t ExpireAt(const py::handle& expire_at) {
  const py::module_ datetime = py::module_::import("datetime");
  int64_t micros = 0;
  if (py::isinstance(expire_at, datetime.attr("datetime"))) {
    micros = DatetimeMicroseconds(expire_at, datetime);
  } else if (IsSeconds(expire_at)) {
    micros = Microseconds(expire_at, "expire_at");
  } else {
    throw py::type_error(
        "expire_at must be a datetime or a UNIX timestamp (int or float), "
        "not " +
        TypeName(expire_at));
  }
  // Any time up to the epoch is as past as any other; 0 would be read as no
  // expiry, so they all become the epoch's first microsecond.
  return micros > 0 ? static_cast<uint64_t>(micros) : 1;
}

}  // namespace

PutOptions ExpiryFromPython(const py::handle& ttl,
                            const py::handle& expire_at) {
  PutOptions options;
  if (!ttl.is_none() && !expire_at.is_none()) {
    throw py::type_error("give ttl or expire_at, not both");
  }
  if (!ttl.is_none()) options.ttl = Ttl(ttl);
  if (!expire_at.is_none()) options.expire_at_us = ExpireAt(expire_at);
  return options;
}

py::object ExpiryToPython(uint64_t expire_at_us) {
  if (expire_at_us == 0) return py::none();
  return py::float_(static_cast<double>(expire_at_us) / kMicrosPerSecond);
}

}  // namespace vantorel::python
