/*
 * Turns the command line, the password file and the environment into a ServerConfig.
 * ParseServerArgs walks the arguments once: SetOption stores each option, and an argument not
 * starting with two dashes becomes the store path. The password is read only after the walk, and
 * CheckConfig comes last because its rules compare fields that may arrive in any order. The first
 * failure ends the parse with a message in `*error`, and `*config` may by then be partly filled.
 */
#include "vantorel/server/config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "asio/ip/address.hpp"
#include "vantorel/location.h"

namespace vantorel::server {

namespace {

constexpr const char kUsage[] =
    "PATH [--unix SOCKET] [--listen HOST:PORT] [--password-file FILE]\n"
    "     [--tls-cert FILE --tls-key FILE [--tls-ca FILE]]\n"
    "     [--sweep-interval SECONDS] [--idle-exit SECONDS] [--checkpoint-dir DIR]\n"
    "     [--threads N] [--max-clients N] [--max-bulk-bytes N] [--max-array-len N]\n"
    "     [--max-inline-bytes N] [--max-request-bytes N] [--max-output-bytes N]\n"
    "     [--timeout SECONDS] [--request-timeout SECONDS]\n"
    "The password comes from --password-file or $VANTOREL_PASSWORD.\n";

// strtoull by itself skips leading spaces and accepts a sign, turning "-1" into the largest value,
// so the first character must be a digit. "12k" fails because `end` stops at the k. A number too
// large sets errno, which is cleared beforehand because success leaves it alone. `*out` changes
// only on success.
bool ParseSize(const std::string& text, size_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value > std::numeric_limits<size_t>::max()) {
    return false;
  }
  *out = static_cast<size_t>(value);
  return true;
}

bool ParseSeconds(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Written as !(value >= 0) so that NaN, for which the comparison is false, is refused too. The
  // upper bound refuses infinity and keeps later conversions in range: 1e9 seconds is 1e18
  // nanoseconds, below the 9.2e18 that a signed 64-bit count holds.
  if (*end != '\0' || !(value >= 0) || value > 1e9) return false;
  *out = value;
  return true;
}

bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port) {
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:7000" gives port 7000
  // and the host "::1", its brackets dropped below. An empty host is refused; port 0 is accepted.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  size_t value = 0;
  if (!ParseSize(text.substr(colon + 1), &value) || value > 65535) return false;
  *host = text.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ReadPassword(const std::string& file, std::string* password) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  *password = text.str();
  // A text file usually ends with a newline that is not part of the password; trailing spaces
  // stay. An empty file succeeds with an empty password.
  while (!password->empty() &&
         (password->back() == '\n' || password->back() == '\r')) {
    password->pop_back();
  }
  return true;
}

// Pairs an option with a member pointer, so that one loop can parse into whichever ServerLimits
// field matches.
struct SizeOption {
  const char* name;
  size_t ServerLimits::*field;
};

constexpr SizeOption kSizeOptions[] = {
    {"--max-clients", &ServerLimits::max_clients},
    {"--max-bulk-bytes", &ServerLimits::max_bulk_bytes},
    {"--max-array-len", &ServerLimits::max_array_len},
    {"--max-inline-bytes", &ServerLimits::max_inline_bytes},
    {"--max-request-bytes", &ServerLimits::max_request_bytes},
    {"--max-output-bytes", &ServerLimits::max_output_bytes},
};

// Sets the option `name` from `value`; false when it is not an option or
// the value is malformed.
bool SetOption(const std::string& name, const std::string& value,
               ServerConfig* config, std::string* password_file, std::string* error) {
  for (const SizeOption& option : kSizeOptions) {
    if (name == option.name) {
      if (ParseSize(value, &(config->limits.*option.field))) return true;
      *error = name + " needs a non-negative integer";
      return false;
    }
  }
  // Built on each call, unlike kSizeOptions, because the pointers lead into the caller's
  // `*config`.
  struct {
    const char* name;
    double* field;
  } seconds[] = {{"--sweep-interval", &config->sweep_interval_s},
                 {"--idle-exit", &config->idle_exit_s},
                 {"--timeout", &config->limits.idle_timeout_s},
                 {"--request-timeout", &config->limits.request_timeout_s}};
  for (const auto& option : seconds) {
    if (name == option.name) {
      if (ParseSeconds(value, option.field)) return true;
      *error = name + " needs a number of seconds";
      return false;
    }
  }
  if (name == "--unix") {
    config->unix_socket = value;
  } else if (name == "--listen") {
    if (!ParseHostPort(value, &config->listen_host, &config->listen_port)) {
      *error = "--listen needs HOST:PORT";
      return false;
    }
  } else if (name == "--password-file") {
    *password_file = value;
  } else if (name == "--tls-cert") {
    config->tls_cert = value;
  } else if (name == "--tls-key") {
    config->tls_key = value;
  } else if (name == "--tls-ca") {
    config->tls_ca = value;
  } else if (name == "--checkpoint-dir") {
    config->checkpoint_dir = value;
  } else if (name == "--threads") {
    if (!ParseSize(value, &config->threads) || config->threads > 1024) {
      *error = "--threads needs an integer up to 1024";
      return false;
    }
  } else {
    *error = "unknown option " + name;
    return false;
  }
  return true;
}

// The combinations that cannot run: checked once everything is read.
bool CheckConfig(const ServerConfig& config, std::string* error) {
  // Unequal means exactly one of the two is empty. Past this test they are both set or both empty,
  // so the later branches look at tls_cert alone.
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
  } else if (!config.tls_ca.empty() && config.tls_cert.empty()) {
    *error = "--tls-ca needs --tls-cert and --tls-key";
  } else if (!config.tls_cert.empty() && config.listen_host.empty()) {
    *error = "TLS needs --listen HOST:PORT";
  } else if (!config.listen_host.empty() && !IsLoopbackHost(config.listen_host) &&
             config.password.empty()) {
    *error = "--listen on a non-loopback address needs a password "
             "(--password-file or VANTOREL_PASSWORD)";
  } else if (config.limits.max_clients == 0) {
    *error = "--max-clients must be at least 1";
  } else {
    return true;
  }
  return false;
}

}  // namespace

const char* ServerUsage() { return kUsage; }

// A host name other than localhost is not resolved: make_address fails on it and the answer is
// false, so CheckConfig asks for a password.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

bool ParseServerArgs(const std::vector<std::string>& args, ServerConfig* config,
                     std::string* error) {
  std::string password_file;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (!config->store_path.empty()) {
        *error = "unexpected argument " + RedactLocation(arg);
        return false;
      }
      config->store_path = arg;
      continue;
    }
    std::string name = arg, value;
    const size_t equals = arg.find('=');
    // "--threads=4" and "--threads 4" mean the same. Only the first '=' splits, so a value may
    // contain more of them. The separate form takes the next argument as the value even if that
    // starts with dashes.
    if (equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      *error = arg + " needs a value";
      return false;
    }
    if (!SetOption(name, value, config, &password_file, error)) return false;
  }
  if (config->store_path.empty()) {
    *error = "missing PATH";
    return false;
  }
  // Every user of the machine sees a process's arguments; libpq reads the
  // password from the environment or a password file instead.
  const std::string shown = RedactLocation(config->store_path);
  if (shown != config->store_path) {
    *error = "the URL carries a password, which the process list shows: give " +
             shown + " without it, and the password in PGPASSWORD or a " +
             "password file (PGPASSFILE, ~/.pgpass)";
    return false;
  }
  // The file wins: with --password-file given, the environment variable is not consulted.
  if (!password_file.empty()) {
    if (!ReadPassword(password_file, &config->password)) {
      *error = "cannot read the password file " + password_file;
      return false;
    }
  } else if (const char* env = std::getenv("VANTOREL_PASSWORD")) {
    config->password = env;
  }
  return CheckConfig(*config, error);
}

}  // namespace vantorel::server
