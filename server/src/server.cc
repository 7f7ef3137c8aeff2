/*
 * Opens the store, serves it until something asks for a stop, and closes it. Serve opens the
 * sockets, starts the Runner, prints the ready line and then blocks in pool.Run. Signals, the idle
 * check and state.request_stop all lead to Runner's Stop, which closes the listener, drains the
 * connections and finally releases the pool's work so that Run can return.
 */
#include "vantorel/server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection.h"
#include "listener.h"
#include "server_state.h"

namespace vantorel::server {

namespace {

// How long stopping waits for clients to take their last replies.
constexpr auto kDrainLimit = std::chrono::seconds(5);
// Paces the drain polls; five of these are the longest gap between idle checks.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Keeps fractions of a second: 0.5 becomes 500 ms.
std::chrono::steady_clock::duration Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

// The server's timers and its stop, all on one strand.
class Runner {
 public:
  Runner(IoPool& pool, ServerState& state, Listener& listener,
         ConnectionSet& connections)
      : pool_(pool),
        strand_(asio::make_strand(pool.main())),
        state_(state),
        listener_(listener),
        connections_(connections),
        signals_(pool.main()),
        sweep_timer_(strand_),
        idle_timer_(strand_),
        drain_timer_(strand_) {}

  // Called before pool.Run, so no handler can run while this sets things up.
  void Start() {
    const ServerConfig& config = state_.config;
    if (config.handle_signals) {
      signals_.add(SIGINT);
      signals_.add(SIGTERM);
      // signals_ is not on strand_, so its handler goes through RequestStop, which posts the stop
      // there.
      signals_.async_wait([this](const asio::error_code& ec, int) {
        if (!ec) RequestStop();
      });
    }
    if (config.sweep_interval_s > 0) ArmSweep();
    if (config.idle_exit_s > 0) {
      last_client_seen_ = std::chrono::steady_clock::now();
      ArmIdleCheck();
    }
  }

  void RequestStop() {
    asio::post(strand_, [this] { Stop(); });
  }

 private:
  void Stop() {
    // Several sources may ask for a stop; a second pass would push the drain deadline back.
    if (stopping_) return;
    stopping_ = true;
    asio::error_code ignored;
    // A pending wait counts as work and would keep Run from returning, so the signal, sweep and
    // idle waits are cancelled here.
    signals_.cancel(ignored);
    sweep_timer_.cancel();
    idle_timer_.cancel();
    listener_.Close();
    connections_.DrainAll();
    drain_deadline_ = std::chrono::steady_clock::now() + kDrainLimit;
    PollDrain();
  }

  // Waits until every connection has closed, or aborts the rest; then the
  // contexts may return once their last handlers ran.
  void PollDrain() {
    if (connections_.Count() == 0) return pool_.ReleaseWork();
    if (std::chrono::steady_clock::now() >= drain_deadline_) {
      connections_.AbortAll();
      return pool_.ReleaseWork();
    }
    drain_timer_.expires_after(kPollInterval);
    drain_timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) PollDrain();
    });
  }

  // Expired objects and keys, and keys whose object is gone, go away on
  // their own; the next run is timed from the end of this one.
  void ArmSweep() {
    sweep_timer_.expires_after(Seconds(state_.config.sweep_interval_s));
    sweep_timer_.async_wait([this](const asio::error_code& ec) {
      // stopping_ catches a handler that was already queued when Stop cancelled the timer;
      // returning without arming again ends the loop.
      if (ec || stopping_) return;
      uint64_t objects = 0, expired_keys = 0, dangling_keys = 0;
      // Runs on the main context's thread, so accepts and the other timers wait until the sweep
      // ends. A failure is logged and the next sweep still gets armed.
      rocksdb::Status s = state_.store->Sweep(&objects, &expired_keys);
      if (s.ok()) s = state_.store->SweepKeys(&dangling_keys);
      if (!s.ok()) {
        std::fprintf(stderr, "vantorel-server: timed sweep failed: %s\n",
                     s.ToString().c_str());
      }
      ArmSweep();
    });
  }

  void ArmIdleCheck() {
    // A limit of 60 s is checked every 500 ms, one of 0.2 s every 200 ms, so a short limit is not
    // overshot by a long gap.
    idle_timer_.expires_after(
        std::min<std::chrono::steady_clock::duration>(kPollInterval * 5,
                                                      Seconds(state_.config.idle_exit_s)));
    idle_timer_.async_wait([this](const asio::error_code& ec) {
      if (ec || stopping_) return;
      const auto now = std::chrono::steady_clock::now();
      // Idle time counts from the last check that found a client, or from Start if none has.
      if (state_.clients.Count() != 0) last_client_seen_ = now;
      if (now - last_client_seen_ >= Seconds(state_.config.idle_exit_s)) {
        std::fprintf(stderr, "vantorel-server: no clients for %gs, stopping\n",
                     state_.config.idle_exit_s);
        // Already on strand_, so Stop is called directly.
        return Stop();
      }
      ArmIdleCheck();
    });
  }

  IoPool& pool_;
  asio::strand<asio::io_context::executor_type> strand_;
  ServerState& state_;
  Listener& listener_;
  ConnectionSet& connections_;
  asio::signal_set signals_;
  asio::steady_timer sweep_timer_;
  asio::steady_timer idle_timer_;
  asio::steady_timer drain_timer_;
  std::chrono::steady_clock::time_point last_client_seen_;
  std::chrono::steady_clock::time_point drain_deadline_;
  bool stopping_ = false;
};

// Each client holds a descriptor: raise the soft limit towards the hard
// one so that --max-clients can be reached (the rest are refused).
void RaiseDescriptorLimit(size_t max_clients) {
  struct rlimit limit;
  // Failures are ignored here and below: the server then runs under the limit it already has.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(max_clients) + 128;
  if (limit.rlim_cur >= wanted) return;
  // With max_clients at 10000, 10128 is wanted; a hard limit of 4096 gives 4096.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

size_t ThreadCount(const ServerConfig& config) {
  if (config.threads != 0) return config.threads;
  // hardware_concurrency may return 0 when the number is unknown, and IoPool needs at least one.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Serves until stopped; the state's cursors go before the store closes.
rocksdb::Status Serve(const ServerConfig& config, Store* store,
                      const Options& options) {
  // The order of these locals matters, as they are destroyed in reverse: the runner and listener
  // hold timers and sockets on the pool's contexts and must go before it, while state and
  // connections outlast all three.
  ServerState state(config, store, options);
  RaiseDescriptorLimit(config.limits.max_clients);
  ConnectionSet connections;
  IoPool pool(ThreadCount(config));
  Listener listener(pool, state, connections);
  rocksdb::Status s = listener.Open(&state.listening);
  if (!s.ok()) {
    // The contexts are not running, so a close posted to the strand would not be carried out.
    listener.CloseNow();
    return s;
  }
  Runner runner(pool, state, listener, connections);
  // Captures a local by reference, so it must not be called after Serve returns.
  state.request_stop = [&runner] { runner.RequestStop(); };
  runner.Start();
  std::printf("vantorel-server: ready %s\n", state.listening.c_str());
  // stdout is usually fully buffered when it is a pipe, so without the flush a parent process
  // waiting for the ready line would not see it.
  std::fflush(stdout);
  pool.Run();
  state.cursors.Clear();
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status RunServer(const ServerConfig& config) {
  Options options;
  std::unique_ptr<Store> store;
  rocksdb::Status s = Store::Open(config.store_path, &store, options);
  if (!s.ok()) return s;
  s = Serve(config, store.get(), options);
  // Reached whether or not Serve succeeded, and after its ServerState is destroyed.
  store->Close();
  return s;
}

}  // namespace vantorel::server
