#include "py_store.h"

#include <mutex>

namespace py = pybind11;

namespace vantorel::python {

std::shared_ptr<PyStore> PyStore::Open(const std::string& path,
                                       Options options) {
  auto py_store = std::make_shared<PyStore>();
  rocksdb::Status status;
  {
    py::gil_scoped_release release;
    status = Store::Open(path, &py_store->store_, options);
  }
  RaiseIfError(status);
  py_store->path_ = path;
  py_store->closed_ = false;
  return py_store;
}

void PyStore::Close() {
  if (!is_open()) {
    closed_ = true;
    return;
  }
  closing_ = true;
  {
    py::gil_scoped_release release;
    std::unique_lock<std::shared_mutex> guard(close_guard_);
    // A concurrent second Close finds the engine store closed: a no-op.
    store_->Close();
  }
  closed_ = true;
}

void PyStore::EnsureOpen() const {
  if (!is_open()) RaiseClosed();
}

void PyStore::RaiseClosed() { throw py::value_error("Store is closed"); }

}  // namespace vantorel::python
