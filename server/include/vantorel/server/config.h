// ServerConfig: what `vantorel serve` / `vantorel-server` is told to do, and
// the parser of their command line.

#ifndef VANTOREL_SERVER_CONFIG_H_
#define VANTOREL_SERVER_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::server {

// Bounds on what one client may make the server hold; each has a default
// and a command-line setting.
struct ServerLimits {
  size_t max_bulk_bytes = 512u << 20;   // --max-bulk-bytes: one argument
  size_t max_array_len = 1u << 20;      // --max-array-len: arguments of a request
  size_t max_inline_bytes = 64u << 10;  // --max-inline-bytes: an inline command
  size_t max_request_bytes = 1u << 30;  // --max-request-bytes: one request
  size_t max_clients = 10000;           // --max-clients: connections at once
  size_t max_output_bytes = 1u << 30;   // --max-output-bytes: a client's unsent replies
  double idle_timeout_s = 0;            // --timeout: no request for this long (0: never)
  // --request-timeout: a request begun, a TLS handshake, or a reply the
  // client does not take, must finish within this.
  double request_timeout_s = 60;
};

struct ServerConfig {
  std::string store_path;
  std::string unix_socket;  // empty: ServerSocketPath(store_path)
  std::string listen_host;  // empty: no TCP
  uint16_t listen_port = 0;
  std::string password;     // empty: none; from a file or the environment only
  std::string tls_cert, tls_key, tls_ca;
  double sweep_interval_s = 0;  // 0: no timed maintenance
  double idle_exit_s = 0;       // 0: never exit for want of clients
  std::string checkpoint_dir;   // empty: VT.CHECKPOINT refused
  size_t threads = 0;           // 0: one per hardware thread
  // Whether RunServer stops on SIGINT and SIGTERM of this process.
  bool handle_signals = true;
  ServerLimits limits;
};

// The usage text of the command line, without the program name.
const char* ServerUsage();

// Fills `*config` from `args` (PATH and the options, without the program
// name), reading the password from --password-file or $VANTOREL_PASSWORD.
// False with `*error` set for an unknown option, a malformed number, a
// missing value, an unreadable password file, TLS without both cert and
// key, or a non-loopback --listen without a password.
bool ParseServerArgs(const std::vector<std::string>& args,
                     ServerConfig* config, std::string* error);

// Whether `host` names only this machine (127.0.0.0/8, ::1, localhost).
bool IsLoopbackHost(const std::string& host);

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_CONFIG_H_
