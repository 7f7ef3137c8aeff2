#include "register_copy.h"

#include <pybind11/stl.h>

#include <optional>

#include "py_path.h"
#include "register_errors.h"
#include "vantorel/copy.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

py::dict Copy(const FsPath& source, const FsPath& destination,
              const std::optional<Options>& options) {
  CopyReport report;
  rocksdb::Status s;
  {
    py::gil_scoped_release release;
    s = CopyStore(source.bytes, destination.bytes,
                  options.value_or(Options()), &report);
  }
  RaiseIfError(s);
  py::dict result;
  result["records_copied"] = report.records_copied;
  result["keys_copied"] = report.keys_copied;
  return result;
}

}  // namespace

void RegisterCopy(py::module_& m) {
  m.def("copy", &Copy, py::arg("source"), py::arg("destination"),
        py::arg("options") = py::none(),
        R"doc(Copy every record of a store into another, empty one.

Either store may be a directory or a PostgreSQL URL; the
destination is created when absent. The source is read as it stood
at one moment, beside any writer; nothing else may write the
destination meanwhile.

Args:
    source: The store to copy (directory or postgresql:// URL).
    destination: Where to copy it (likewise).
    options: Options both stores are opened with (default: Options()).

Returns:
    A dict: records_copied (every record) and keys_copied.

Raises:
    InvalidArgumentError: When the destination holds any record, or
        is the source itself.
    NotFoundError: When the source holds no store.
    StoreInUseError: When another process writes the destination.
    VantorelError: When a read or a write fails; the destination
        then keeps what was copied before (remove it, copy again).
)doc");
}

}  // namespace vantorel::python
