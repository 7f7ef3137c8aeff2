// PyStore: the native object behind a Python `Store`, owning one engine store.

#ifndef VANTOREL_PYTHON_PY_STORE_H_
#define VANTOREL_PYTHON_PY_STORE_H_

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "register_errors.h"
#include "rocksdb/status.h"
#include "vantorel/operation_control.h"
#include "vantorel/options.h"
#include "vantorel/store.h"

namespace vantorel::python {

// Invariant: when closed_ is false, store_ holds an open engine store.
// closed_ is read and written only with the interpreter lock held.
//
// A store belongs to the process that opened it. A child made by fork()
// holds a copy of the engine store whose database threads and locks did not
// survive the fork: every method there raises VantorelError instead of
// running engine code, and the child's destructor leaves the copy alone.
//
// The engine must not close a store while other calls run on it, yet Python
// threads run engine calls with the interpreter lock released. Every engine
// call therefore holds close_guard_ shared and Close holds it exclusively.
class PyStore : public std::enable_shared_from_this<PyStore> {
 public:
  // Opens the engine store at `path`; raises the mapped exception on failure.
  // `options` is a copy, so Python threads may change the caller's object
  // while the open runs without the interpreter lock.
  static std::shared_ptr<PyStore> Open(const std::string& path, Options options,
                                       bool read_only);

  PyStore() = default;
  ~PyStore();

  // Waits for running engine calls, then closes the engine store. Does
  // nothing on a closed store; raises only as EnsureOpen does after fork.
  void Close();

  // Raises ValueError "Store is closed" unless the store is open, then
  // VantorelError "store was opened in another process; open it again in
  // this one" in a process other than the one that opened it.
  void EnsureOpen() const;

  // False in a child made by fork(), where this store's engine copy must be
  // left alone (see the class comment); objects that hold engine state of
  // this store, such as a walk, leak it there instead of destroying it.
  bool InOpenerProcess() const;
  // Raises the VantorelError of EnsureOpen in a process other than the
  // opener's, whether or not the store is closed.
  void EnsureOpenerProcess() const;

  bool closed() const { return closed_; }
  bool read_only() const { return read_only_; }
  const std::string& path() const { return path_; }
  // The options the store was opened with (the package's copy).
  const Options& options() const { return options_; }

  // The engine's tracked byte total; raises ValueError on a closed store.
  // An atomic load, so no guard is needed.
  uint64_t total_bytes() const {
    EnsureOpen();
    return store_->GetTotalStoreBytes();
  }

  // Raises ValueError on a closed store, then runs `call` on the engine store
  // with the interpreter lock released and returns its status. A call that
  // reaches the guard once Close has begun raises ValueError instead.
  template <typename EngineCall>
  rocksdb::Status Run(EngineCall&& call) {
    return RunThen(std::forward<EngineCall>(call),
                   [](const rocksdb::Status& status) { return status; });
  }

  // Run, then returns `finish(status)`, called with the interpreter lock
  // held again and Close still held off: for results that borrow engine
  // memory (a pinned value), which `finish` must copy and let go of. It must
  // not run Python code (no objects the cycle collector tracks), which
  // could close this store from the same thread.
  template <typename EngineCall, typename Finish>
  auto RunThen(EngineCall&& call, Finish&& finish) {
    EnsureOpen();
    std::optional<rocksdb::Status> status;
    std::shared_lock<std::shared_mutex> guard(close_guard_, std::defer_lock);
    {
      pybind11::gil_scoped_release release;
      // Tested before waiting as well, so that a stream of new calls cannot
      // keep a waiting Close out (the guard lets readers pass writers).
      if (!closing_) {
        guard.lock();
        if (!closing_) status = call(*store_);
      }
    }
    if (!status) RaiseClosed();
    return finish(*status);
  }

  // Runs `count_call(engine, &count)` as Run does and returns the count;
  // raises the mapped exception on a failed status.
  template <typename CountCall>
  uint64_t RunCount(CountCall&& count_call) {
    uint64_t count = 0;
    RaiseIfError(
        Run([&](Store& engine) { return count_call(engine, &count); }));
    return count;
  }

  // The engine calls that take an OperationControl.
  using LongCall = std::function<rocksdb::Status(Store&, OperationControl*)>;

  // Run for a long engine call that Ctrl-C must stop: the interpreter lock
  // is released, so Python's own signal handling waits for the call to
  // return. `call` runs on a thread of its own while this thread runs the
  // signal handlers every 50 ms. Once one raises (KeyboardInterrupt for
  // Ctrl-C), the call is interrupted, awaited, and the exception raised:
  // a bare KeyboardInterrupt gets the message `what_was_done()` (called
  // after the call has stopped, to read its out-parameters). Otherwise
  // returns the call's status. `progress`, unless None, is called on this
  // thread with the steps done (OperationControl::steps): once as the call
  // starts, then at every poll; should it raise, that ends the call as a
  // signal handler's exception does.
  rocksdb::Status RunInterruptible(
      const LongCall& call, const std::function<std::string()>& what_was_done,
      const pybind11::object& progress);

  // RunInterruptible of a call with one count; an interruption's message is
  // `interrupted_text` followed by the count and `unit`.
  template <typename CountCall>
  uint64_t RunInterruptibleCount(CountCall&& count_call,
                                 const std::string& interrupted_text,
                                 const char* unit,
                                 const pybind11::object& progress) {
    uint64_t count = 0;
    RaiseIfError(RunInterruptible(
        [&](Store& engine, OperationControl* control) {
          return count_call(engine, &count, control);
        },
        [&] { return interrupted_text + std::to_string(count) + unit; },
        progress));
    return count;
  }

 private:
  [[noreturn]] static void RaiseClosed();

  bool is_open() const { return !closed_ && store_ != nullptr; }

  std::unique_ptr<Store> store_;  // never reset, not even by Close
  std::string path_;
  Options options_;
  bool closed_ = true;
  bool read_only_ = false;
  uint64_t opener_generation_ = 0;  // the fork count at open
  // Set by Close before it waits for close_guard_; never cleared.
  std::atomic<bool> closing_{false};
  std::shared_mutex close_guard_;
};

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_PY_STORE_H_
