/*
 * Binds the server's Unix socket, plus a TCP or TLS one when a listen host is configured, and
 * turns accepted sockets into running connections. Open does all the setup first and arms the
 * accept loops last, so a setup that fails accepts nobody. A loop takes one client at a time,
 * hands it to Admit and goes on through AcceptAgain. The accept handlers, the retry timers and the
 * work Close posts share one strand, so closed_ needs no lock.
 */
#include "listener.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "vantorel/server/server.h"

namespace vantorel::server {

namespace {

// Holds a persistently failing accept loop to about ten tries a second.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

rocksdb::Status IoError(const std::string& what, const asio::error_code& ec) {
  return rocksdb::Status::IOError(what, ec.message());
}

// The directory of a socket must be the user's own, so that no one else can
// replace the socket under the clients.
rocksdb::Status PrepareDirectory(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    // mkdir makes just the last component, so a missing parent ends in IOError. The second stat
    // fills `st` for the checks below.
    if (mkdir(dir.c_str(), 0700) != 0 || stat(dir.c_str(), &st) != 0) {
      return rocksdb::Status::IOError("cannot create socket directory", dir);
    }
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return rocksdb::Status::InvalidArgument(
        "socket directory is not a directory this user owns", dir);
  }
  return rocksdb::Status::OK();
}

// A socket file left by a server that died may be replaced; one that still
// answers belongs to a running server.
rocksdb::Status ClearStaleSocket(asio::io_context& io, const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link at the path is refused by the next check
  // instead of being followed.
  if (lstat(path.c_str(), &st) != 0) return rocksdb::Status::OK();
  if (!S_ISSOCK(st.st_mode)) {
    return rocksdb::Status::InvalidArgument("not a socket, left as it is", path);
  }
  asio::local::stream_protocol::socket probe(io);
  asio::error_code ec;
  // A connect that succeeds shows that some process is listening there; the probe closes when it
  // goes out of scope.
  probe.connect(asio::local::stream_protocol::endpoint(path), ec);
  if (!ec) {
    return rocksdb::Status::InvalidArgument("a server already listens on", path);
  }
  // bind fails while a file exists at the path, even one that nobody listens on, so the leftover
  // has to go first.
  unlink(path.c_str());
  return rocksdb::Status::OK();
}

}  // namespace

// The acceptors and timers are built on strand_, which makes it the default executor of their
// handlers; strand_ must stay declared before them.
Listener::Listener(IoPool& pool, ServerState& server, ConnectionSet& connections)
    : pool_(pool),
      io_(pool.main()),
      strand_(asio::make_strand(io_)),
      server_(server),
      connections_(connections),
      unix_acceptor_(strand_),
      tcp_acceptor_(strand_),
      unix_retry_(strand_),
      tcp_retry_(strand_) {}

// When OpenTcp fails, the Unix socket is already bound and its file exists; Serve then calls
// CloseNow, which undoes both.
rocksdb::Status Listener::Open(std::string* where) {
  const ServerConfig& config = server_.config;
  const std::string path = config.unix_socket.empty()
                               ? ServerSocketPath(config.store_path)
                               : config.unix_socket;
  rocksdb::Status s = OpenUnix(path);
  if (!s.ok()) return s;
  *where = "unix=" + path;
  if (!config.listen_host.empty()) {
    s = OpenTcp();
    if (!s.ok()) return s;
    // The address is read back from the socket rather than the configuration, so a port of 0 shows
    // up as the port the system picked.
    const auto endpoint = tcp_acceptor_.local_endpoint();
    *where += std::string(tls_ ? " tls=" : " tcp=") + endpoint.address().to_string() +
              ":" + std::to_string(endpoint.port());
  }
  AcceptUnix();
  if (tcp_acceptor_.is_open()) AcceptTcp();
  return rocksdb::Status::OK();
}

rocksdb::Status Listener::OpenUnix(const std::string& path) {
  // Leaves room for the terminating NUL: where sun_path has 108 bytes, as on Linux, a path of 107
  // characters fits and one of 108 does not.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return rocksdb::Status::InvalidArgument("socket path too long", path);
  }
  rocksdb::Status s =
      PrepareDirectory(std::filesystem::path(path).parent_path().string());
  if (s.ok()) s = ClearStaleSocket(io_, path);
  if (!s.ok()) return s;
  asio::error_code ec;
  unix_acceptor_.open(asio::local::stream_protocol(), ec);
  // Created owner-only: no moment where another user could connect.
  const mode_t old_mask = umask(0177);
  if (!ec) unix_acceptor_.bind(asio::local::stream_protocol::endpoint(path), ec);
  // The mask belongs to the whole process, so it is restored right after bind, whether or not bind
  // succeeded.
  umask(old_mask);
  if (!ec) unix_acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return IoError("cannot listen on " + path, ec);
  chmod(path.c_str(), 0600);
  // Recorded only once the socket listens. CloseNow unlinks this path, so a listener refused
  // because another server answers never removes that server's file.
  unix_path_ = path;
  return rocksdb::Status::OK();
}

rocksdb::Status Listener::LoadTls() {
  const ServerConfig& config = server_.config;
  // A value in tls_ is what makes Open report "tls=" and AcceptTcp wrap its sockets in TLS, so
  // plain TCP must leave it empty.
  tls_.emplace(asio::ssl::context::tls_server);
  asio::error_code ec;
  tls_->set_options(asio::ssl::context::default_workarounds |
                        asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                        asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                    ec);
  if (!ec) tls_->use_certificate_chain_file(config.tls_cert, ec);
  if (!ec) tls_->use_private_key_file(config.tls_key, asio::ssl::context::pem, ec);
  if (!ec && !config.tls_ca.empty()) {
    tls_->load_verify_file(config.tls_ca, ec);
    if (!ec) {
      // verify_peer alone would still let in a client that sends no certificate; the second flag
      // makes that handshake fail. Without a configured CA, clients are not asked for one.
      tls_->set_verify_mode(asio::ssl::verify_peer |
                                asio::ssl::verify_fail_if_no_peer_cert,
                            ec);
    }
  }
  if (ec) return IoError("cannot load the TLS certificate, key or CA", ec);
  return rocksdb::Status::OK();
}

rocksdb::Status Listener::OpenTcp() {
  const ServerConfig& config = server_.config;
  // Loaded before the port is opened, so a bad certificate or key fails without ever listening.
  if (!config.tls_cert.empty()) {
    rocksdb::Status s = LoadTls();
    if (!s.ok()) return s;
  }
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(io_);
  const auto results = resolver.resolve(config.listen_host,
                                        std::to_string(config.listen_port), ec);
  if (ec || results.empty()) return IoError("cannot resolve " + config.listen_host, ec);
  // Only the first result is bound: a host name that resolves to both an IPv6 and an IPv4 address
  // listens on whichever comes first.
  const asio::ip::tcp::endpoint endpoint = *results.begin();
  tcp_acceptor_.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while connections of the previous one linger in TIME_WAIT.
  if (!ec) tcp_acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) tcp_acceptor_.bind(endpoint, ec);
  if (!ec) tcp_acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return IoError("cannot listen on " + config.listen_host + ":" +
                       std::to_string(config.listen_port),
                   ec);
  }
  return rocksdb::Status::OK();
}

// A failed accept (out of file descriptors, most often) is tried again a
// little later rather than at once, which would spin.
void Listener::AcceptAgain(const asio::error_code& ec, asio::steady_timer& timer,
                           void (Listener::*accept)()) {
  // This does not recurse: async_accept returns at once and its handler runs later from the
  // context.
  if (!ec) return (this->*accept)();
  std::fprintf(stderr, "vantorel-server: accept failed: %s\n", ec.message().c_str());
  timer.expires_after(kAcceptRetry);
  timer.async_wait([this, accept](const asio::error_code& wait) {
    // Cancelling cannot recall a wait that has already expired and queued its handler, so closed_
    // is checked as well.
    if (!wait && !closed_) (this->*accept)();
  });
}

void Listener::AcceptUnix() {
  // The accepted socket belongs to the context that Next picks, while this handler still runs on
  // the acceptor's strand.
  unix_acceptor_.async_accept(
      pool_.Next(),
      [this](const asio::error_code& ec, asio::local::stream_protocol::socket socket) {
        // Closing the acceptor aborts a pending accept. One that completed just before the close
        // is caught by closed_, and its socket closes as it is destroyed.
        if (ec == asio::error::operation_aborted || closed_) return;
        if (!ec) Admit(MakeUnixTransport(std::move(socket)), true);
        AcceptAgain(ec, unix_retry_, &Listener::AcceptUnix);
      });
}

void Listener::AcceptTcp() {
  tcp_acceptor_.async_accept(
      pool_.Next(),
      [this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || closed_) return;
        if (!ec) {
          Admit(tls_ ? MakeTlsTransport(std::move(socket), *tls_)
                     : MakeTcpTransport(std::move(socket)),
                !tls_);
        }
        AcceptAgain(ec, tcp_retry_, &Listener::AcceptTcp);
      });
}

void Listener::Admit(std::unique_ptr<Transport> transport, bool plain) {
  // Counts refused clients too; those are counted again in rejected_connections.
  server_.stats.connections.fetch_add(1, std::memory_order_relaxed);
  const std::string peer = transport->Peer();
  std::shared_ptr<ClientInfo> info =
      server_.clients.Add(peer, server_.config.limits.max_clients);
  if (info == nullptr) {
    server_.stats.rejected_connections.fetch_add(1, std::memory_order_relaxed);
    std::fprintf(stderr, "vantorel-server: client addr=%s: max number of clients reached\n",
                 peer.c_str());
    // Redis's answer, on a plain socket; a TLS client just sees the close.
    static const char kFull[] = "-ERR max number of clients reached\r\n";
    // The write finishes after Admit has returned, so its handler shares ownership of the
    // transport and closes it only then. kFull is static for the same reason: asio::buffer does
    // not copy the bytes.
    auto shared = std::shared_ptr<Transport>(std::move(transport));
    if (plain) {
      shared->Write(asio::buffer(kFull, sizeof(kFull) - 1),
                    [shared](const asio::error_code&, size_t) { shared->Close(); });
    } else {
      shared->Close();
    }
    return;
  }
  // Read before `info` is moved into the connection, which leaves the pointer null.
  const uint64_t id = info->id;
  auto connection = std::make_shared<Connection>(server_, connections_,
                                                 std::move(transport), std::move(info));
  // Registered before it starts, so a running connection is already in the set that a stop drains
  // and counts.
  connections_.Add(id, connection);
  connection->Start();
}

// The posted handler uses `this`, so the listener must outlive the running of the pool, as it does
// in Serve.
void Listener::Close() {
  asio::post(strand_, [this] { CloseNow(); });
}

void Listener::CloseNow() {
  if (closed_) return;
  closed_ = true;
  unix_retry_.cancel();
  tcp_retry_.cancel();
  asio::error_code ignored;
  // Closing completes a pending accept with operation_aborted, which ends that loop.
  unix_acceptor_.close(ignored);
  tcp_acceptor_.close(ignored);
  if (!unix_path_.empty()) unlink(unix_path_.c_str());
}

}  // namespace vantorel::server
