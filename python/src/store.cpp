/*
 * Binds the store class to Python and handles opening, closing and describing a store. A Python
 * call enters through the table in RegisterStore, which sends data and maintenance work to free
 * functions taking a PyStore, and lifecycle work to Open and Close here. Both of those drop the
 * interpreter lock around the engine's own open or close and change the closed flag only while
 * holding it again. The docstrings are kept as constants so that the table stays readable.
 */
#include "store.h"

#include <mutex>
#include <utility>

#include "errors.h"
#include "store_methods.h"

namespace py = pybind11;

namespace vantorel::python {

// Builds the wrapper first and lets the engine fill its store_ in place. The block that runs
// without the interpreter lock uses only C++ data: the path string, the options copy and the
// status.
std::shared_ptr<PyStore> PyStore::Open(const std::string& path,
                                       Options options) {
  auto py_store = std::make_shared<PyStore>();
  rocksdb::Status status;
  {
    py::gil_scoped_release release;
    status = Store::Open(path, &py_store->store_, options);
  }
  // Raised only after the block above has ended, because creating a Python exception needs the
  // interpreter lock. On failure the half-built wrapper is dropped here and never reaches Python,
  // so path_ and closed_ are set for a successful open only.
  RaiseIfError(status);
  py_store->path_ = path;
  py_store->closed_ = false;
  return py_store;
}

// Takes close_guard_ exclusively, so the engine closes only once no other thread holds the guard,
// shared or exclusive.
void PyStore::Close() {
  // With nothing open, just the flag is set. This lets close() be called inside a with block,
  // whose __exit__ then calls Close a second time.
  if (!is_open()) {
    closed_ = true;
    return;
  }
  // Set before the interpreter lock is given up, so a Python thread that runs while this one waits
  // for the guard already finds it set.
  closing_ = true;
  {
    // Declared before the guard, and the order matters: the interpreter lock is released before
    // waiting for the guard, and the guard is released before the interpreter lock is taken back.
    // Swapping the two would make this thread wait for the interpreter while holding the guard,
    // which can deadlock with a thread that wants them the other way round.
    py::gil_scoped_release release;
    std::unique_lock<std::shared_mutex> guard(close_guard_);
    // A concurrent second Close finds the engine store closed: a no-op.
    store_->Close();
  }
  closed_ = true;
}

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

constexpr const char* kPutDoc = R"doc(Store a key-value pair.

        The value is automatically deduplicated by content hash.

        Args:
            key: Key string
            value: Value as bytes or str
        )doc";

// get is bound twice, so it has two docstrings; pybind11 shows both, each under its own signature,
// in help(Store.get).
constexpr const char* kGetDoc = R"doc(Get value for key.

        Args:
            key: Key string
            decode: If True, return str instead of bytes

        Returns:
            Value as bytes (or str if decode=True)

        Raises:
            NotFoundError: If key doesn't exist
        )doc";

constexpr const char* kGetOrDefaultDoc =
    R"doc(Get value for key, or return default if not found.

        Args:
            key: Key string
            default: Value to return if key not found
            decode: If True, return str instead of bytes

        Returns:
            Value as bytes (or str if decode=True), or default
        )doc";

constexpr const char* kCountKeysDoc = R"doc(Count total keys in the store.

        Args:
            approximate: If True, use fast O(1) estimate

        Returns:
            Number of keys
        )doc";

constexpr const char* kCountUniqueValuesDoc =
    R"doc(Count unique deduplicated values.

        Args:
            approximate: If True, use fast O(1) estimate

        Returns:
            Number of unique values
        )doc";

constexpr const char* kListKeysDoc =
    R"doc(List keys with optional limit and prefix filter.

        Args:
            limit: Maximum number of keys (0 = unlimited)
            prefix: Only return keys starting with this prefix

        Returns:
            List of key strings
        )doc";

constexpr const char* kSweepDoc = R"doc(Delete expired and orphaned objects.

        Returns:
            Number of objects deleted
        )doc";

constexpr const char* kPruneDoc = R"doc(Delete objects by age or idle time.

        Args:
            max_age_seconds: Delete objects older than this (0 = ignore)
            max_idle_seconds: Delete objects not accessed for this long (0 = ignore)

        Returns:
            Number of objects deleted
        )doc";

constexpr const char* kEvictLruDoc =
    R"doc(Evict LRU objects until target size is reached.

        Args:
            target_bytes: Target store size in bytes

        Returns:
            Number of objects evicted
        )doc";

// The names listed here are the dict keys that GetHealth writes; change both together.
constexpr const char* kGetHealthDoc = R"doc(Get store health statistics.

        Returns:
            Dict with keys: total_keys, total_objects, total_bytes,
            expired_objects, orphaned_objects, oldest_object_age_s,
            newest_access_age_s, dedup_ratio
        )doc";

// Indented three blanks deeper than the other methods' docstrings.
constexpr const char* kGetObjectIdDoc =
    R"doc(Get internal object ID for a key (returns bytes).

           Used for benchmarking to check if two keys deduplicated to the same object.
           Returns bytes to avoid UTF-8 decoding errors on binary hash values.

           Args:
               key: Key string

           Returns:
               Object ID as bytes

           Raises:
               NotFoundError: If key doesn't exist
           )doc";

// Makes no open check, so a closed store can still be printed. A store at /tmp/db shows as
// <vantorel.Store path='/tmp/db' closed=False>.
py::str Repr(const PyStore& store) {
  // The path goes in unescaped, quotes included.
  return py::str("<vantorel.Store path='" + store.path() +
                 "' closed=" + (store.closed() ? "True" : "False") + ">");
}

}  // namespace

// The default Options() is converted to a Python object while this runs, so the Options class must
// be registered with pybind11 beforehand. For get, get("k", True) picks the first overload and
// decodes, while get("k", "x") fails the bool match and falls to the second with "x" as default. A
// plain get("k") also takes the first, so a missing key raises; passing default=None yields None
// instead.
void RegisterStore(py::module_& m) {
  // The shared_ptr holder has to match what Open returns and what shared_from_this gives in
  // __enter__, so that Python and C++ share one ownership count.
  py::class_<PyStore, std::shared_ptr<PyStore>>(m, "Store", kStoreDoc)
      .def_static("open", &PyStore::Open, py::arg("path"),
                  py::arg("options") = Options(), kOpenDoc)
      .def("put", &Put, py::arg("key"), py::arg("value"), kPutDoc)
      // Tried in this order: a second positional True/False is `decode`,
      // any other second argument (or `default=`) is the default.
      .def("get", &Get, py::arg("key"), py::arg("decode") = false, kGetDoc)
      .def("get", &GetOrDefault, py::arg("key"),
           py::arg("default") = py::none(), py::arg("decode") = false,
           kGetOrDefaultDoc)
      .def("delete", &Delete, py::arg("key"), "Delete a key from the store.")
      .def("count_keys", &CountKeys, py::arg("approximate") = false,
           kCountKeysDoc)
      .def("count_unique_values", &CountUniqueValues,
           py::arg("approximate") = false, kCountUniqueValuesDoc)
      .def("list_keys", &ListKeys, py::arg("limit") = 0,
           py::arg("prefix") = std::string(), kListKeysDoc)
      .def("sweep", &Sweep, kSweepDoc)
      .def("prune", &Prune, py::arg("max_age_seconds") = 0,
           py::arg("max_idle_seconds") = 0, kPruneDoc)
      .def("evict_lru", &EvictLRU, py::arg("target_bytes"), kEvictLruDoc)
      .def("get_health", &GetHealth, kGetHealthDoc)
      .def_property_readonly(
          "total_bytes",
          [](const PyStore& store) {
            // Checked here because this getter makes no Run call of its own. The path and closed
            // properties skip the check and stay readable after Close.
            EnsureOpen(store);
            return store.total_bytes();
          },
          "Total store size in bytes.")
      .def_property_readonly(
          "path", [](const PyStore& store) { return py::str(store.path()); },
          "Database path.")
      .def_property_readonly("closed", &PyStore::closed,
                             "True if store is closed.")
      .def("flush", &Flush, "Flush pending writes to disk.")
      .def("get_object_id", &GetObjectId, py::arg("key"), kGetObjectIdDoc)
      .def("close", &PyStore::Close, "Close the store.")
      .def("__enter__",
           [](PyStore& store) {
             // Entering a with block on a closed store fails here, before its body runs. The
             // pointer returned maps back to the existing Python object, so the name after "as" is
             // the same store. __exit__ returns None, so an exception from the body still
             // propagates after the close.
             EnsureOpen(store);
             return store.shared_from_this();
           })
      .def("__exit__", [](PyStore& store, const py::object&, const py::object&,
                          const py::object&) { store.Close(); })
      .def("__contains__", &Contains)
      .def("__setitem__", &Put)
      .def("__getitem__",
           [](PyStore& store, const std::string& key) {
             // Indexing has no way to ask for decoding, so store[key] gives bytes, and a missing
             // key raises as in get.
             return Get(store, key, false);
           })
      .def("__delitem__", &Delete)
      .def("__len__", &Length)
      .def("__repr__", &Repr);
}

}  // namespace vantorel::python
