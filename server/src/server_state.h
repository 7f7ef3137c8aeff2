// ServerState: what every connection of one server shares.

#ifndef VANTOREL_SERVER_SERVER_STATE_H_
#define VANTOREL_SERVER_SERVER_STATE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "auth.h"
#include "client_registry.h"
#include "scan_cursor.h"
#include "vantorel/server/config.h"
#include "vantorel/store.h"

namespace vantorel::server {

struct ServerStats {
  std::atomic<uint64_t> commands{0};
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> rejected_connections{0};
  std::atomic<uint64_t> protocol_errors{0};
};

struct ServerState {
  ServerState(const ServerConfig& server_config, Store* opened,
              const Options& store_options)
      : config(server_config),
        store(opened),
        options(store_options),
        auth(server_config.password) {}

  const ServerConfig& config;
  Store* const store;  // open for the server's life
  const Options options;  // what the store was opened with
  const Auth auth;
  ClientRegistry clients;
  ScanCursors cursors;
  ServerStats stats;
  const std::chrono::steady_clock::time_point started =
      std::chrono::steady_clock::now();
  // The addresses listened on, for INFO.
  std::string listening;
  // Asks the server to stop (SHUTDOWN); callable from any thread.
  std::function<void()> request_stop;
};

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_SERVER_STATE_H_
