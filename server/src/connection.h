// Connection: one client. Reads bytes, parses them into requests, runs the
// requests in order (pipelined ones without waiting for the client to read
// the replies), and writes the replies. Bounds a client's unsent replies,
// idle time and slow requests. Every handler runs on the connection's one
// thread (its transport's executor, a context of the IoPool).

#ifndef VANTOREL_SERVER_CONNECTION_H_
#define VANTOREL_SERVER_CONNECTION_H_

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reply.h"
#include "resp_parser.h"
#include "server_state.h"
#include "session.h"
#include "transport.h"

namespace vantorel::server {

class ConnectionSet;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& server, ConnectionSet& set,
             std::unique_ptr<Transport> transport, std::shared_ptr<ClientInfo> info);

  // Starts the handshake and the reads. Call once, after construction.
  void Start();
  // Stops reading, lets the command running finish and its replies go out,
  // then closes. Thread-safe.
  void Drain();
  // Closes at once. Thread-safe.
  void Abort();

 private:
  using Clock = std::chrono::steady_clock;

  void Read();
  void OnRead(const asio::error_code& ec, size_t n);
  void Parse(size_t n);
  void Process();
  void Flush();
  void OnWrite(const asio::error_code& ec);
  void HoldReplies(std::chrono::milliseconds delay);
  void UpdateDeadline();
  void OnDeadline(const asio::error_code& ec);
  void Fail(const char* reason);
  void Close();

  ServerState& server_;
  ConnectionSet& set_;
  std::unique_ptr<Transport> transport_;
  Session session_;
  RequestParser parser_;
  std::array<char, 16384> read_buffer_;
  std::vector<Args> requests_;
  size_t next_request_ = 0;
  std::string pending_;  // replies not yet handed to the socket
  std::string writing_;  // replies being written
  std::string protocol_error_;  // replied after the requests before it
  ReplyWriter reply_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer hold_timer_;
  Clock::time_point armed_deadline_ = Clock::time_point::max();
  Clock::time_point last_request_ = Clock::now();
  Clock::time_point request_started_{};
  Clock::time_point write_started_{};
  bool handshaking_ = true;
  bool reading_ = false;
  bool writing_in_flight_ = false;
  bool holding_ = false;
  bool input_done_ = false;  // no more requests: close once replies are out
  bool closed_ = false;
};

// The live connections, for Drain and Abort at stop. Thread-safe.
class ConnectionSet {
 public:
  void Add(uint64_t id, const std::shared_ptr<Connection>& connection);
  void Remove(uint64_t id);
  void DrainAll();
  void AbortAll();
  size_t Count() const;

 private:
  std::vector<std::shared_ptr<Connection>> Live() const;

  mutable std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<Connection>> connections_;
};

// One line on stderr about a client (never a value or a password).
void LogClient(const ClientInfo& info, const char* what);

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_CONNECTION_H_
