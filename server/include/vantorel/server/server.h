// The store server: owns one vantorel::Store and serves it over RESP2/RESP3
// (the Redis protocol) on a Unix socket and, when asked, TCP or TLS.
// server/PROTOCOL.md is its wire contract.

#ifndef VANTOREL_SERVER_SERVER_H_
#define VANTOREL_SERVER_SERVER_H_

#include <string>

#include "rocksdb/status.h"
#include "vantorel/server/config.h"

namespace vantorel::server {

// Opens the store for writing, listens, prints one line
// "vantorel-server: ready unix=<path>[ tcp=<host:port>]" to stdout, and
// serves until SIGINT/SIGTERM (with config.handle_signals), SHUTDOWN, or
// --idle-exit; then stops accepting, lets the commands in flight finish,
// closes every connection and the store (the log flushed). Returns OK after
// a clean stop; the store's Open error; InvalidArgument for a socket path
// that does not fit, a socket already served, or a runtime dir another user
// owns; IOError for an address that cannot be bound or TLS files that do
// not load. Blocks the calling thread; one server per store.
rocksdb::Status RunServer(const ServerConfig& config);

// The Unix socket a server of the store at `store_path` listens on by
// default: "<canonical path>/server.sock" when it fits in sun_path, else
// "<runtime dir>/vantorel-<hash>.sock" (server/PROTOCOL.md). Creates
// nothing. Thread-safe.
std::string ServerSocketPath(const std::string& store_path);

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_SERVER_H_
