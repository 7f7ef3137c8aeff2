// Store members for the expiry a key may carry: touch, expire_time and
// expire. put and the other writing methods set it with their ttl= and
// expire_at= keywords (py_expiry.h).

#include <cstdint>
#include <string>

#include "py_expiry.h"
#include "register_errors.h"
#include "register_store.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

constexpr const char* kTouchDoc =
    R"doc(Set or remove the expiry of a key without rewriting its value.

        With neither ttl nor expire_at, the key no longer expires.

        Args:
            key: Key string
            ttl: Seconds from now until the key expires, as in put
            expire_at: When the key expires, as in put

        Returns:
            True if the key's expiry was set, False if the key is
            missing or expired
        )doc";

// Maps three outcomes: an OK status gives True, NotFound gives False, and other failures raise.
bool Touch(PyStore& store, const std::string& key, const py::object& ttl,
           const py::object& expire_at) {
  // Comes before the conversion below, so that a closed store is reported even when ttl or
  // expire_at is wrong as well.
  store.EnsureOpen();
  // Two None arguments give options without an expiry, which is how touch("k") makes a key
  // permanent.
  const PutOptions expiry = ExpiryFromPython(ttl, expire_at);
  const rocksdb::Status status =
      store.Run([&](Store& engine) { return engine.Touch(key, expiry); });
  // Tested ahead of RaiseIfError, so that an absent key is an answer and not an exception.
  if (status.IsNotFound()) return false;
  RaiseIfError(status);
  return true;
}

constexpr const char* kExpireTimeDoc =
    R"doc(Get the time at which a key expires.

        Args:
            key: Key string

        Returns:
            UNIX timestamp in seconds (float), or None if the key has
            no expiry

        Raises:
            NotFoundError: If key doesn't exist or has expired
        )doc";

py::object ExpireTime(PyStore& store, const std::string& key) {
  uint64_t expire_at_us = 0;
  const rocksdb::Status status = store.Run(
      [&](Store& engine) { return engine.GetExpiry(key, &expire_at_us); });
  // Raises for a missing or expired key, so a None from the next line can only mean a key that
  // exists and has no expiry.
  RaiseIfGetError(status, key);
  return ExpiryToPython(expire_at_us);
}

constexpr const char* kExpireDoc =
    R"doc(Delete the keys whose expiry has passed.

        Expired keys read as absent but are counted until removed. Each
        removal releases the key's object as delete does; sweep and
        sweep_keys remove expired keys first too.

        Args:
            progress: Called with the steps done so far, at once and every 50 ms

        Returns:
            Number of keys deleted

        Raises:
            KeyboardInterrupt: On Ctrl-C, at the next step; what was done stays
        )doc";

// The two text pieces go around the count in the message of an interrupted run: after 12 removals
// it reads "expire interrupted: removed 12 keys". The second piece therefore starts with a blank.
uint64_t Expire(PyStore& store, const py::object& progress) {
  return store.RunInterruptibleCount(
      [](Store& engine, uint64_t* count, OperationControl* control) {
        return engine.ExpireKeys(count, control);
      },
      "expire interrupted: removed ", " keys", progress);
}

}  // namespace

// touch takes ttl by position as well, so touch("k", 60) sets an expiry of 60 seconds; add and put
// accept it by name only. The progress argument of expire must be named.
void RegisterStoreExpiry(StoreClass& store_class) {
  store_class
      .def("touch", &Touch, py::arg("key"), py::arg("ttl") = py::none(),
           py::arg("expire_at") = py::none(), kTouchDoc)
      .def("expire_time", &ExpireTime, py::arg("key"), kExpireTimeDoc)
      .def("expire", &Expire, py::kw_only(), py::arg("progress") = py::none(),
           kExpireDoc);
}

}  // namespace vantorel::python
