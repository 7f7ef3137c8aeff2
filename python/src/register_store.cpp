#include "register_store.h"

#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "py_location.h"
#include "py_path.h"
#include "register_errors.h"
#include "vantorel/options.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

constexpr const char* kStoreDoc = R"doc(Content-deduplicated key-value store.

    Can be used as a context manager or with explicit open/close.

    Example (context manager):
        with vantorel.Store.open("/path/to/db") as store:
            store.put("key", "value")
            value = store.get("key")

    Example (explicit):
        store = vantorel.Store.open("/path/to/db")
        try:
            store.put("key", "value")
        finally:
            store.close()
    )doc";

constexpr const char* kOpenDoc = R"doc(Open or create a store at the given path.

        Args:
            path: Path to the database directory, or a PostgreSQL URL naming the store (postgresql://user@host/db?store=NAME)
            options: Store configuration options
            read_only: Open an existing store for reading, beside its writer

        Returns:
            Store instance

        Raises:
            IOError: If the database cannot be opened
            NotFoundError: With read_only=True, if path holds no store
            InvalidArgumentError: If path holds other files or another program's RocksDB database
            VantorelError: In a child forked from a process that has opened a store (open it in a process started with the "spawn" or "forkserver" method)
        )doc";

constexpr const char* kRefreshDoc = R"doc(Catch up with the store's writer.

        A read-only store shows the state of the store at open, or at the
        latest refresh; this brings it up to what the writer has written
        since. Does nothing on a store open for writing.
        )doc";

std::shared_ptr<PyStore> Open(const FsPath& path,
                              const std::optional<Options>& options,
                              bool read_only) {
  return PyStore::Open(path.bytes, options.value_or(Options()), read_only);
}

py::str Repr(const PyStore& store) {
  // The path goes in unescaped, quotes included.
  return py::str("<vantorel.Store path='{}' closed={}>")
      .format(LocationToPython(store.path()),
              store.closed() ? "True" : "False");
}

}  // namespace

void RegisterStore(py::module_& m) {
  StoreClass store_class(m, "Store", kStoreDoc);
  store_class.def_static("open", &Open, py::arg("path"),
                         py::arg("options") = py::none(), py::kw_only(),
                         py::arg("read_only") = false, kOpenDoc);
  RegisterStoreData(store_class);
  RegisterStoreMaintenance(store_class);
  store_class
      .def_property_readonly("total_bytes", &PyStore::total_bytes,
                             "Total store size in bytes.")
      .def_property_readonly(
          "path",
          [](const PyStore& store) { return LocationToPython(store.path()); },
          "Database path, or the PostgreSQL URL without its password.")
      .def_property_readonly("closed", &PyStore::closed,
                             "True if store is closed.");
  RegisterStoreFlushAndObjectId(store_class);
  store_class.def("close", &PyStore::Close, "Close the store.")
      .def("__enter__",
           [](PyStore& store) {
             store.EnsureOpen();
             return store.shared_from_this();
           })
      .def("__exit__", [](PyStore& store, const py::object&, const py::object&,
                          const py::object&) { store.Close(); });
  RegisterStoreMapping(store_class);
  store_class.def("__repr__", &Repr);
  RegisterStoreOperations(store_class);
  store_class
      .def_property_readonly("read_only", &PyStore::read_only,
                             "True if the store was opened read-only.")
      .def(
          "refresh",
          [](PyStore& store) {
            RaiseIfError(
                store.Run([](Store& engine) { return engine.Refresh(); }));
          },
          kRefreshDoc);
  RegisterStoreRead(store_class);
  RegisterStoreCache(store_class);
  RegisterStoreExpiry(store_class);
  store_class.def_property_readonly(
      "options", [](const PyStore& store) { return store.options(); },
      "Copy of the options the store was opened with.");
  m.def(
      "_redact_location",
      [](const FsPath& location) { return LocationToPython(location.bytes); },
      py::arg("location"),
      "The store location `location` as shown: a PostgreSQL URL's password "
      "hidden, a path unchanged.");
  m.def(
      "_is_postgres_location",
      [](const FsPath& location) { return IsPostgresLocation(location.bytes); },
      py::arg("location"),
      "True when the store location `location` is a PostgreSQL URL, not a "
      "directory.");
}

}  // namespace vantorel::python
