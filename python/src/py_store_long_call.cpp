// PyStore::RunInterruptible: a long engine call that Ctrl-C stops.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "py_store.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

// How often the waiting thread lets signal handlers run.
constexpr std::chrono::milliseconds kSignalPoll{50};

// The call's result, handed from its thread to the waiting one. `status`
// stays empty when Close had begun before the call could start.
struct Outcome {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<rocksdb::Status> status;
};

// The exception a signal handler raised, as it is raised: a KeyboardInterrupt
// without a message gets `message`.
[[noreturn]] void RaiseFromHandler(py::error_already_set& raised,
                                   const std::string& message) {
  const bool bare_interrupt =
      raised.type().is(py::handle(PyExc_KeyboardInterrupt)) &&
      py::len(raised.value().attr("args")) == 0;
  if (bare_interrupt) {
    PyErr_SetString(PyExc_KeyboardInterrupt, message.c_str());
  } else {
    raised.restore();
  }
  throw py::error_already_set();
}

// Calls `progress(steps)` unless it is None; false when it raised (the
// exception is then set).
bool ReportProgress(const py::object& progress, uint64_t steps) {
  if (progress.is_none()) return true;
  py::object result = py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(progress.ptr(), py::int_(steps).ptr()));
  return static_cast<bool>(result);
}

}  // namespace

rocksdb::Status PyStore::RunInterruptible(
    const LongCall& call, const std::function<std::string()>& what_was_done,
    const py::object& progress) {
  EnsureOpen();
  OperationControl control;
  Outcome outcome;
  // Joined before this returns: it uses the caller's call and out-parameters.
  std::thread worker([&] {
    std::optional<rocksdb::Status> status;
    {
      std::shared_lock<std::shared_mutex> guard(close_guard_, std::defer_lock);
      // As in RunThen: a waiting Close is not kept out by new calls.
      if (!closing_) {
        guard.lock();
        if (!closing_) status = call(*store_, &control);
      }
    }
    std::lock_guard<std::mutex> lock(outcome.mutex);
    outcome.status = status;
    outcome.done = true;
    outcome.finished.notify_one();
  });
  std::optional<py::error_already_set> raised;
  auto stop_if_raised = [&](bool went_on) {
    if (went_on) return;
    raised.emplace();  // takes the exception
    control.Interrupt();
  };
  stop_if_raised(ReportProgress(progress, 0));
  for (bool done = false; !done;) {
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(outcome.mutex);
      done = outcome.finished.wait_for(lock, kSignalPoll,
                                       [&] { return outcome.done; });
    }
    if (done || raised) continue;
    // Handlers run on the main thread only; elsewhere this returns 0.
    stop_if_raised(PyErr_CheckSignals() == 0);
    if (!raised) stop_if_raised(ReportProgress(progress, control.steps()));
  }
  worker.join();
  if (raised) RaiseFromHandler(*raised, what_was_done());
  if (!outcome.status) RaiseClosed();
  return *outcome.status;
}

}  // namespace vantorel::python
