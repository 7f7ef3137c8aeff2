// The extension module `_vantorel`: registers each area in the order its
// attributes are defined.

#include <pybind11/pybind11.h>

#include "register_copy.h"
#include "register_errors.h"
#include "register_options.h"
#include "register_server.h"
#include "register_store.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc = R"doc(
Vantorel: Content-deduplicated key-value store.

Vantorel is a high-performance key-value store with automatic content
deduplication. Identical values are stored only once, reducing storage
requirements for data with redundancy.

Basic usage:
    import vantorel

    # Context manager (recommended)
    with vantorel.open("/path/to/db") as store:
        store.put("key", "value")
        value = store.get("key", decode=True)

    # Or explicit open/close
    store = vantorel.Store.open("/path/to/db")
    store.put("key", "value")
    store.close()
)doc";

}  // namespace

PYBIND11_MODULE(_vantorel, m) {
  m.doc() = kModuleDoc;
  vantorel::python::RegisterErrors(m);
  vantorel::python::RegisterOptions(m);
  vantorel::python::RegisterStore(m);
  // The build passes the version from pyproject.toml.
  m.attr("__version__") = VANTOREL_VERSION;
  // This build has no embedding-based deduplication; the server where the
  // build includes it.
  m.attr("SEMANTIC_AVAILABLE") = false;
#ifdef VANTOREL_HAS_SERVER
  m.attr("SERVER_AVAILABLE") = true;
#else
  m.attr("SERVER_AVAILABLE") = false;
#endif
  vantorel::python::RegisterBatches(m);
  vantorel::python::RegisterCopy(m);
#ifdef VANTOREL_HAS_SERVER
  vantorel::python::RegisterServer(m);
#endif
}
