/*
 * Puts one implementation, chosen at compile time by stream type, behind the virtual Transport
 * interface for Unix, TCP and TLS sockets. Each factory moves a socket into a StreamTransport,
 * which owns it from then on. Over TLS, the handshake has to complete before data is read or
 * written.
 */
#include "transport.h"

#include <type_traits>

namespace vantorel::server {

namespace {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

template <typename Stream>
class StreamTransport : public Transport {
 public:
  template <typename... Extra>
  explicit StreamTransport(Extra&&... args) : stream_(std::forward<Extra>(args)...) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void Handshake(std::function<void(const asio::error_code&)> done) override {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_handshake(asio::ssl::stream_base::server, std::move(done));
    } else {
      // Posted rather than called here, so `done` runs after Handshake has returned, as it does
      // with TLS.
      asio::post(stream_.get_executor(), [done] { done(asio::error_code()); });
    }
  }

  void ReadSome(asio::mutable_buffer buffer, IoHandler done) override {
    stream_.async_read_some(buffer, std::move(done));
  }

  // Asio does not copy the bytes: the caller keeps them alive until `done` runs, and starts no
  // second write before then.
  void Write(asio::const_buffer buffer, IoHandler done) override {
    asio::async_write(stream_, buffer, std::move(done));
  }

  // Errors are dropped because the peer may already be gone; a failed shutdown must not prevent
  // the close.
  void Close() override {
    asio::error_code ignored;
    Socket().shutdown(asio::socket_base::shutdown_both, ignored);
    Socket().close(ignored);
  }

  std::string Peer() override {
    asio::error_code ec;
    const auto endpoint = Socket().remote_endpoint(ec);
    if (ec) return "?";
    if constexpr (std::is_same_v<Stream, asio::local::stream_protocol::socket>) {
      // A client that never bound its socket has an empty path.
      return endpoint.path().empty() ? std::string("unix") : endpoint.path();
    } else {
      return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    }
  }

 private:
  // For TLS, this is the TCP socket beneath the encryption.
  auto& Socket() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return stream_.lowest_layer();
    } else {
      return stream_;
    }
  }

  Stream stream_;
};

}  // namespace

std::unique_ptr<Transport> MakeUnixTransport(asio::local::stream_protocol::socket socket) {
  return std::make_unique<StreamTransport<asio::local::stream_protocol::socket>>(
      std::move(socket));
}

std::unique_ptr<Transport> MakeTcpTransport(asio::ip::tcp::socket socket) {
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<StreamTransport<asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<Transport> MakeTlsTransport(asio::ip::tcp::socket socket,
                                            asio::ssl::context& context) {
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<StreamTransport<TlsStream>>(std::move(socket), context);
}

}  // namespace vantorel::server
