// IoPool: one io_context per thread, each run by a thread of its own, so
// that connections never contend for one shared queue of handlers; new
// connections go to the contexts in turn. A connection's handlers all run on
// its context's one thread, which serializes them as a strand would.

#ifndef VANTOREL_SERVER_IO_POOL_H_
#define VANTOREL_SERVER_IO_POOL_H_

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vantorel::server {

class IoPool {
 public:
  // REQUIRES: size >= 1.
  explicit IoPool(size_t size);

  // The first context: listeners and timers run there.
  asio::io_context& main() { return *contexts_[0]; }
  // The executor for the next connection. Thread-safe.
  asio::any_io_executor Next();
  // Runs every context, the first on the calling thread, until each has no
  // work left after ReleaseWork.
  void Run();
  // Lets the contexts return from Run once their work is done. Thread-safe.
  void ReleaseWork();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::mutex work_mu_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<size_t> next_{0};
};

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_IO_POOL_H_
