#include "register_store.h"

#include <string>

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
            path: Path to the database directory
            options: Store configuration options

        Returns:
            Store instance

        Raises:
            IOError: If the database cannot be opened
        )doc";

py::str Repr(const PyStore& store) {
  // The path goes in unescaped, quotes included.
  return py::str("<vantorel.Store path='" + store.path() +
                 "' closed=" + (store.closed() ? "True" : "False") + ">");
}

}  // namespace

void RegisterStore(py::module_& m) {
  StoreClass store_class(m, "Store", kStoreDoc);
  store_class.def_static("open", &PyStore::Open, py::arg("path"),
                         py::arg("options") = Options(), kOpenDoc);
  RegisterStoreData(store_class);
  RegisterStoreMaintenance(store_class);
  store_class
      .def_property_readonly("total_bytes", &PyStore::total_bytes,
                             "Total store size in bytes.")
      .def_property_readonly(
          "path", [](const PyStore& store) { return py::str(store.path()); },
          "Database path.")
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
  RegisterStoreRead(store_class);
}

}  // namespace vantorel::python
