// Listener: the server's sockets (Unix, and TCP or TLS when asked) and the
// accept loops that make a Connection of each client.

#ifndef VANTOREL_SERVER_LISTENER_H_
#define VANTOREL_SERVER_LISTENER_H_

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <optional>
#include <string>

#include "connection.h"
#include "io_pool.h"
#include "rocksdb/status.h"
#include "server_state.h"

namespace vantorel::server {

class Listener {
 public:
  // Listens on `pool`'s main context and hands each client to the next.
  Listener(IoPool& pool, ServerState& server, ConnectionSet& connections);

  // Binds every socket the configuration asks for and starts accepting.
  // InvalidArgument for a socket another server answers on, a path that
  // does not fit, or a directory another user owns; IOError for a bind
  // or TLS setup that fails. Sets `*where` to the ready line's addresses.
  rocksdb::Status Open(std::string* where);
  // Stops accepting and removes the Unix socket file, on the listener's
  // strand (the accept loops run there). Thread-safe.
  void Close();
  // Close at once, for a listener whose loops have not started running.
  void CloseNow();

 private:
  rocksdb::Status OpenUnix(const std::string& path);
  rocksdb::Status OpenTcp();
  rocksdb::Status LoadTls();
  void AcceptUnix();
  void AcceptTcp();
  // Calls `accept` again: at once after a success, later after `ec`.
  void AcceptAgain(const asio::error_code& ec, asio::steady_timer& timer,
                   void (Listener::*accept)());
  // Admits a client under --max-clients and starts its connection; a
  // client over the bound is told so when `plain` (not TLS).
  void Admit(std::unique_ptr<Transport> transport, bool plain);

  IoPool& pool_;
  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  ServerState& server_;
  ConnectionSet& connections_;
  asio::local::stream_protocol::acceptor unix_acceptor_;
  asio::ip::tcp::acceptor tcp_acceptor_;
  std::optional<asio::ssl::context> tls_;
  asio::steady_timer unix_retry_;
  asio::steady_timer tcp_retry_;
  std::string unix_path_;
  bool closed_ = false;
};

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_LISTENER_H_
