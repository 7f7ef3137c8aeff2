// Where a store's server listens by default; the Python package asks the
// same function (_vantorel._server_socket_path), so both always agree.

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "vantorel/location.h"
#include "vantorel/server/server.h"

namespace vantorel::server {

namespace {

std::string HexDigest(const std::string& text, size_t hex_digits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length && hex.size() < hex_digits; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// $XDG_RUNTIME_DIR when it is a directory this user owns, else a directory
// of the user's own under /tmp.
std::string RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (xdg != nullptr && xdg[0] == '/' && stat(xdg, &st) == 0 &&
      S_ISDIR(st.st_mode) && st.st_uid == getuid()) {
    return xdg;
  }
  return "/tmp/vantorel-" + std::to_string(getuid());
}

}  // namespace

std::string ServerSocketPath(const std::string& store_path) {
  // A store in PostgreSQL has no directory to hold its socket.
  if (IsPostgresLocation(store_path)) {
    return RuntimeDir() + "/vantorel-" +
           HexDigest(RedactLocation(store_path), 32) + ".sock";
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path canonical = fs::absolute(store_path, ec);
  canonical = fs::weakly_canonical(canonical, ec);
  std::string path = canonical.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string in_store = path + "/server.sock";
  if (in_store.size() < sizeof(sockaddr_un{}.sun_path)) return in_store;
  return RuntimeDir() + "/vantorel-" + HexDigest(path, 32) + ".sock";
}

}  // namespace vantorel::server
