// Transport: the byte stream under one connection (a Unix socket, TCP, or
// TLS over TCP), so that Connection is written once for all three.

#ifndef VANTOREL_SERVER_TRANSPORT_H_
#define VANTOREL_SERVER_TRANSPORT_H_

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <functional>
#include <memory>
#include <string>

namespace vantorel::server {

using IoHandler = std::function<void(const asio::error_code&, size_t)>;

// Every call is made on the transport's executor (one thread).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::any_io_executor executor() = 0;
  // Completes at once for plain sockets; the TLS handshake for TLS.
  virtual void Handshake(std::function<void(const asio::error_code&)> done) = 0;
  virtual void ReadSome(asio::mutable_buffer buffer, IoHandler done) = 0;
  // Writes all of `buffer`.
  virtual void Write(asio::const_buffer buffer, IoHandler done) = 0;
  // Cancels what is pending and closes the socket.
  virtual void Close() = 0;
  // The peer's address as CLIENT LIST shows it.
  virtual std::string Peer() = 0;
};

std::unique_ptr<Transport> MakeUnixTransport(asio::local::stream_protocol::socket socket);
std::unique_ptr<Transport> MakeTcpTransport(asio::ip::tcp::socket socket);
std::unique_ptr<Transport> MakeTlsTransport(asio::ip::tcp::socket socket,
                                            asio::ssl::context& context);

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_TRANSPORT_H_
