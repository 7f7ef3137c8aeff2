// Store members that read and write values: put/get/delete and the mapping
// protocol over them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "py_convert.h"
#include "py_expiry.h"
#include "register_errors.h"
#include "register_store.h"
#include "rocksdb/slice.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

// The buffer of a bytes object: immutable, and alive while the object is.
std::string_view BytesBuffer(const py::handle& bytes) {
  return {PyBytes_AS_STRING(bytes.ptr()),
          static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

}  // namespace

std::string_view ValueView(const py::handle& value, std::string* utf8) {
  if (PyBytes_Check(value.ptr())) return BytesBuffer(value);
  if (!py::isinstance<py::str>(value)) {
    throw py::type_error("value must be bytes or str");
  }
  *utf8 = py::cast<std::string>(value);
  return *utf8;
}

std::string_view KeyView(const py::handle& key, std::string* utf8) {
  if (PyBytes_Check(key.ptr())) return BytesBuffer(key);
  // Whatever a `key` parameter of put, get and delete takes.
  py::detail::make_caster<std::string> caster;
  if (!caster.load(key, true)) {
    throw py::type_error("key must be str, bytes or bytearray");
  }
  *utf8 = py::detail::cast_op<std::string&&>(std::move(caster));
  return *utf8;
}

void RejectTextAsCollection(const py::handle& collection,
                            const char* expected) {
  PyObject* object = collection.ptr();
  if (PyUnicode_Check(object) || PyBytes_Check(object) ||
      PyByteArray_Check(object)) {
    throw py::type_error(std::string(expected) + ", not " +
                         Py_TYPE(object)->tp_name);
  }
}

namespace {

// Reads `key` into a pinned slice and copies it once, straight into the
// Python object, while Close is still held off; the slice is released
// before the guard. `*out` is set on success.
rocksdb::Status ReadObject(PyStore& store, const std::string& key, bool decode,
                           py::object* out) {
  rocksdb::PinnableSlice value;
  return store.RunThen(
      [&](Store& engine) { return engine.GetPinned(key, &value); },
      [&](const rocksdb::Status& status) {
        if (!status.ok()) return status;
        PyObject* object = NewValueObject(value.ToStringView(), decode);
        value.Reset();
        if (object == nullptr) throw py::error_already_set();
        *out = py::reinterpret_steal<py::object>(object);
        return status;
      });
}

rocksdb::Status ReadValue(PyStore& store, const std::string& key,
                          std::string* value) {
  return store.Run([&](Store& engine) { return engine.Get(key, value); });
}

constexpr const char* kPutDoc = R"doc(Store a key-value pair.

        The value is automatically deduplicated by content hash.

        Args:
            key: Key string
            value: Value as bytes or str
            ttl: Seconds until the key expires (int or float above 0)
            expire_at: Instead of ttl, a datetime with a timezone or a UNIX timestamp
        )doc";

void Put(PyStore& store, const std::string& key, const py::object& value,
         const py::object& ttl, const py::object& expire_at) {
  // A closed store is reported before the arguments' types.
  store.EnsureOpen();
  // A bytes value is immutable and kept alive by the caller's reference:
  // the engine reads the object's own buffer.
  std::string utf8;
  const std::string_view bytes = ValueView(value, &utf8);
  const PutOptions expiry = ExpiryFromPython(ttl, expire_at);
  RaiseIfError(store.Run(
      [&](Store& engine) { return engine.Put(key, bytes, expiry); }));
}

constexpr const char* kGetDoc = R"doc(Get value for key.

        Args:
            key: Key string
            decode: If True, return str instead of bytes

        Returns:
            Value as bytes (or str if decode=True)

        Raises:
            NotFoundError: If key doesn't exist
        )doc";

py::object Get(PyStore& store, const std::string& key, bool decode) {
  py::object value;
  RaiseIfGetError(ReadObject(store, key, decode, &value), key);
  return value;
}

constexpr const char* kGetOrDefaultDoc =
    R"doc(Get value for key, or return default if not found.

        Args:
            key: Key string
            default: Value to return if key not found
            decode: If True, return str instead of bytes

        Returns:
            Value as bytes (or str if decode=True), or default
        )doc";

// Returns `default_value` itself for a missing key.
py::object GetOrDefault(PyStore& store, const std::string& key,
                        py::object default_value, bool decode) {
  py::object value;
  const rocksdb::Status status = ReadObject(store, key, decode, &value);
  if (status.IsNotFound()) return default_value;
  RaiseIfError(status);
  return value;
}

constexpr const char* kLenDoc = R"doc(Return the number of keys, as count_keys() does.

        Keys whose expiry has passed count until they are removed. The
        first call after open (or after refresh() on a read-only store)
        counts the keys once, in time proportional to their number; the
        store keeps the count true through every write after it, so later
        calls take constant time.
        )doc";

constexpr const char* kBoolDoc = R"doc(Return True if the store holds a key.

        Looks for the first key instead of counting them; agrees with
        len().
        )doc";

void Delete(PyStore& store, const std::string& key) {
  RaiseIfError(store.Run([&](Store& engine) { return engine.Delete(key); }));
}

}  // namespace

void RegisterStoreData(StoreClass& store_class) {
  store_class
      .def("put", &Put, py::arg("key"), py::arg("value"), py::kw_only(),
           py::arg("ttl") = py::none(), py::arg("expire_at") = py::none(),
           kPutDoc)
      // Tried in this order: a second positional True/False is `decode`,
      // any other second argument (or `default=`) is the default.
      .def("get", &Get, py::arg("key"), py::arg("decode") = false, kGetDoc)
      .def("get", &GetOrDefault, py::arg("key"),
           py::arg("default") = py::none(), py::arg("decode") = false,
           kGetOrDefaultDoc)
      .def("delete", &Delete, py::arg("key"), "Delete a key from the store.");
}

void RegisterStoreMapping(StoreClass& store_class) {
  store_class
      // True exactly when the engine reads the key; engine failures give
      // false.
      .def("__contains__",
           [](PyStore& store, const std::string& key) {
             std::string scratch;
             return ReadValue(store, key, &scratch).ok();
           })
      // A plain assignment: no expiry, as put without one.
      .def("__setitem__",
           [](PyStore& store, const std::string& key,
              const py::object& value) {
             Put(store, key, value, py::none(), py::none());
           })
      .def("__getitem__",
           [](PyStore& store, const std::string& key) {
             return Get(store, key, false);
           })
      .def("__delitem__", &Delete)
      .def(
          "__len__",
          [](PyStore& store) {
            return store.RunCount([](Store& engine, uint64_t* count) {
              return engine.CountKeysTracked(count);
            });
          },
          kLenDoc)
      .def(
          "__bool__",
          [](PyStore& store) {
            std::vector<std::string> first;
            RaiseIfError(store.Run([&](Store& engine) {
              return engine.ListKeys(&first, 1, std::string_view());
            }));
            return !first.empty();
          },
          kBoolDoc);
}

}  // namespace vantorel::python
