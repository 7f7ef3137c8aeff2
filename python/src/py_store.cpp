#include "py_store.h"

#include <pthread.h>

#include <mutex>

namespace py = pybind11;

namespace vantorel::python {

namespace {

// Counts the fork() calls this process descends through, from the module's
// load on: a child's count is never its opener's, unlike a pid, which the
// system recycles (a grandchild may get the pid of an opener that has
// ended). An atomic load on every engine call, where getpid() is a system
// call.
std::atomic<uint64_t> fork_generation{0};
void CountForkInChild() { fork_generation.fetch_add(1); }
[[maybe_unused]] const int count_registered =
    pthread_atfork(nullptr, nullptr, &CountForkInChild);

}  // namespace

std::shared_ptr<PyStore> PyStore::Open(const std::string& path, Options options,
                                       bool read_only) {
  auto py_store = std::make_shared<PyStore>();
  rocksdb::Status status;
  {
    py::gil_scoped_release release;
    status = read_only ? Store::OpenReadOnly(path, &py_store->store_, options)
                       : Store::Open(path, &py_store->store_, options);
  }
  RaiseIfError(status);
  py_store->path_ = path;
  py_store->options_ = std::move(options);
  py_store->closed_ = false;
  py_store->read_only_ = read_only;
  py_store->opener_generation_ = fork_generation.load();
  return py_store;
}

PyStore::~PyStore() {
  // In a forked child the engine store is the parent's, copied: closing it
  // here would flush the parent's memtables into its files and wait on locks
  // whose holders stayed behind. Leaked on purpose; the child's exit frees it.
  if (store_ != nullptr && !InOpenerProcess()) {
    static_cast<void>(store_.release());
  }
}

void PyStore::Close() {
  if (!is_open()) {
    closed_ = true;
    return;
  }
  EnsureOpenerProcess();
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
  EnsureOpenerProcess();
}

bool PyStore::InOpenerProcess() const {
  return opener_generation_ == fork_generation.load();
}

void PyStore::EnsureOpenerProcess() const {
  if (!InOpenerProcess()) {
    RaiseVantorelError(
        "store was opened in another process; open it again in this one");
  }
}

void PyStore::RaiseClosed() { throw py::value_error("Store is closed"); }

}  // namespace vantorel::python
