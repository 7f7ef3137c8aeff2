// Store members for cache-style read-modify-write, each one engine
// transaction: add, pop and setdefault.

#include <string>
#include <string_view>

#include "py_convert.h"
#include "py_expiry.h"
#include "register_errors.h"
#include "register_store.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

constexpr const char* kAddDoc =
    R"doc(Store a key-value pair only if the key has no value.

        Atomic: of several callers adding one absent key at once, from
        threads or processes, exactly one stores its value. A key whose
        value is missing or expired (as get reports it) counts as absent.

        Args:
            key: Key string
            value: Value as bytes or str
            ttl: Seconds until a stored key expires, as in put
            expire_at: When a stored key expires, as in put; a key that
                keeps its value keeps its expiry

        Returns:
            True if this call stored the value, False if the key kept its own
        )doc";

// Adds `value` under `key` with the expiry of `ttl` or `expire_at`;
// `present`, when given, receives the value the key holds after it.
bool AddValue(PyStore& store, const std::string& key, const py::object& value,
              const py::object& ttl, const py::object& expire_at,
              std::string* present) {
  // A closed store is reported before the arguments' types.
  store.EnsureOpen();
  // Declared here so that it outlives the Run call below: for a str value, `bytes` points into
  // this string, and the engine reads it inside the lambda. For a bytes value it stays empty and
  // `bytes` points into the Python object, which `value` keeps alive.
  std::string utf8;
  const std::string_view bytes = ValueView(value, &utf8);
  // Both conversions from Python come before Run, so a wrong type raises before the engine is
  // called, and the lambda handles C++ values alone.
  const PutOptions expiry = ExpiryFromPython(ttl, expire_at);
  // Keeping the old value is an outcome, not an error: the engine answers with an OK status and
  // leaves the difference in this flag. A failing status raises before the flag is returned.
  bool added = false;
  RaiseIfError(store.Run([&](Store& engine) {
    return engine.Add(key, bytes, expiry, &added, present);
  }));
  return added;
}

bool Add(PyStore& store, const std::string& key, const py::object& value,
         const py::object& ttl, const py::object& expire_at) {
  // No `present` is asked for, since add reports just whether it stored, not what the key holds.
  return AddValue(store, key, value, ttl, expire_at, nullptr);
}

constexpr const char* kSetDefaultDoc =
    R"doc(Return the value of key, storing value first if the key has none.

        Atomic, as add: callers racing on one absent key all get the
        value of the one that stored.

        Args:
            key: Key string
            value: Value as bytes or str, stored if the key has no value
            decode: If True, return str instead of bytes
            ttl: Seconds until a stored key expires, as in put
            expire_at: When a stored key expires, as in put; a key that
                keeps its value keeps its expiry

        Returns:
            The key's value after the call, as bytes (or str if decode=True)
        )doc";

// What the key holds after the call, which a normalizing store may keep in
// another spelling than `value`.
py::object SetDefault(PyStore& store, const std::string& key,
                      const py::object& value, bool decode,
                      const py::object& ttl, const py::object& expire_at) {
  // Filled by the same engine call that decides whether to store, so no second read could see
  // another writer's value. If "k" holds b"old", setdefault("k", b"new") returns b"old"; if "k" is
  // absent, it returns what was stored for b"new".
  std::string held;
  // The returned bool is dropped: the caller gets the held value whether or not this call stored
  // it.
  AddValue(store, key, value, ttl, expire_at, &held);
  return ValueToPython(held, decode);
}

constexpr const char* kPopDoc = R"doc(Remove a key and return its value.

        Reads the value and removes the key in one transaction, so that of
        several callers popping one key exactly one gets its value.

        Args:
            key: Key string
            decode: If True, return str instead of bytes

        Returns:
            The value the key held, as bytes (or str if decode=True)

        Raises:
            NotFoundError: If key doesn't exist (or its value is missing or
                expired; the key is then left as it is)
        )doc";

// Hands back the raw status instead of raising, because the two pop overloads disagree on a
// missing key: Pop turns NotFound into an exception, PopOrDefault into the caller's default.
rocksdb::Status Take(PyStore& store, const std::string& key,
                     std::string* value) {
  return store.Run([&](Store& engine) { return engine.Take(key, value); });
}

py::object Pop(PyStore& store, const std::string& key, bool decode) {
  std::string value;
  RaiseIfGetError(Take(store, key, &value), key);
  return ValueToPython(value, decode);
}

constexpr const char* kPopOrDefaultDoc =
    R"doc(Remove a key and return its value, or return default if not found.

        Args:
            key: Key string
            default: Value to return if key not found
            decode: If True, return str instead of bytes

        Returns:
            The value the key held, as bytes (or str if decode=True), or
            default
        )doc";

// Returns `default_value` itself for a missing key.
py::object PopOrDefault(PyStore& store, const std::string& key,
                        py::object default_value, bool decode) {
  std::string value;
  // The status, not the content of `value`, decides whether the key was there. A key that held b""
  // gives b"" back, not the default.
  const rocksdb::Status status = Take(store, key, &value);
  // Must come before RaiseIfError, which would raise for a missing key too.
  if (status.IsNotFound()) return default_value;
  RaiseIfError(status);
  return ValueToPython(value, decode);
}

}  // namespace

// pybind11 tries overloads in the order of their def calls, first without implicit conversions.
// pop("k") fits just the first, as `default` has no default value there, so a missing key raises.
// pop("k", None) falls to the second, since None is not a bool without conversion, and returns
// None for a missing key. Swapping the two would make pop("k", True) take True as the default. For
// setdefault, `decode` stands before kw_only, so a third positional argument is `decode`, while
// the expiry arguments must be named.
void RegisterStoreCache(StoreClass& store_class) {
  store_class
      .def("add", &Add, py::arg("key"), py::arg("value"), py::kw_only(),
           py::arg("ttl") = py::none(), py::arg("expire_at") = py::none(),
           kAddDoc)
      // Overloaded as get: a second positional True/False is `decode`, any
      // other second argument (or `default=`) is the default.
      .def("pop", &Pop, py::arg("key"), py::arg("decode") = false, kPopDoc)
      .def("pop", &PopOrDefault, py::arg("key"), py::arg("default"),
           py::arg("decode") = false, kPopOrDefaultDoc)
      .def("setdefault", &SetDefault, py::arg("key"), py::arg("value"),
           py::arg("decode") = false, py::kw_only(),
           py::arg("ttl") = py::none(), py::arg("expire_at") = py::none(),
           kSetDefaultDoc);
}

}  // namespace vantorel::python
