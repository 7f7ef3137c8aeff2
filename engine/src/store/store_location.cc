#include "store/store_location.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/open_database.h"

namespace vantorel::internal {

namespace {

constexpr std::string_view kDefaultPort = "5432";

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(
          std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// What names a store on PostgreSQL, from the URL's parts that choose the
// server, the database and the store.
struct PostgresIdentity {
  std::set<std::pair<std::string, std::string>> endpoints;  // host, port
  std::string dbname;
  std::string user;
  std::string store;
};

void AddEndpoints(const std::vector<std::string>& hosts,
                  const std::vector<std::string>& ports,
                  PostgresIdentity* identity) {
  for (size_t i = 0; i < hosts.size(); ++i) {
    // One port serves every host; a list gives each its own.
    std::string port = ports.size() == 1 ? ports[0]
                       : i < ports.size() ? ports[i]
                                          : std::string();
    if (port.empty()) port = kDefaultPort;
    identity->endpoints.emplace(hosts[i], port);
  }
}

// The host list of the URL's authority: host[:port], comma-separated, an
// IPv6 address in brackets.
void ParseHostList(std::string_view list, std::vector<std::string>* hosts,
                   std::vector<std::string>* ports) {
  for (const std::string& spec : Split(list, ',')) {
    std::string_view rest = spec;
    std::string host;
    if (!rest.empty() && rest.front() == '[') {
      const size_t close = rest.find(']');
      host = std::string(rest.substr(1, close == rest.npos ? rest.npos
                                                            : close - 1));
      rest = close == rest.npos ? std::string_view() : rest.substr(close + 1);
    } else {
      const size_t colon = rest.find(':');
      host = std::string(rest.substr(0, colon));
      rest = colon == rest.npos ? std::string_view() : rest.substr(colon);
    }
    hosts->push_back(PercentDecoded(host));
    ports->push_back(rest.empty() ? std::string()
                                  : PercentDecoded(rest.substr(1)));
  }
}

PostgresIdentity ParsePostgresUrl(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  const size_t query_at = url.find('?');
  std::string_view query =
      query_at == url.npos ? std::string_view() : url.substr(query_at + 1);
  std::string_view base = url.substr(0, query_at);
  const size_t path_at = base.find('/');
  std::string_view authority = base.substr(0, path_at);
  PostgresIdentity identity;
  if (path_at != base.npos) {
    identity.dbname = PercentDecoded(base.substr(path_at + 1));
  }
  const size_t at = authority.rfind('@');
  if (at != authority.npos) {
    const std::string_view userinfo = authority.substr(0, at);
    identity.user = PercentDecoded(userinfo.substr(0, userinfo.find(':')));
    authority.remove_prefix(at + 1);
  }
  std::vector<std::string> hosts;
  std::vector<std::string> ports;
  ParseHostList(authority, &hosts, &ports);
  for (const std::string& pair : Split(query, '&')) {
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = pair.substr(0, equals);
    const std::string value = PercentDecoded(pair.substr(equals + 1));
    if (name == "host") hosts = Split(value, ',');
    if (name == "port") ports = Split(value, ',');
    if (name == "dbname") identity.dbname = value;
    if (name == "user") identity.user = value;
    if (name == "store") identity.store = value;
  }
  AddEndpoints(hosts, ports, &identity);
  return identity;
}

bool SamePostgresStore(const std::string& a, const std::string& b) {
  const PostgresIdentity x = ParsePostgresUrl(a);
  const PostgresIdentity y = ParsePostgresUrl(b);
  if (x.dbname != y.dbname || x.user != y.user || x.store != y.store) {
    return false;
  }
  return std::any_of(x.endpoints.begin(), x.endpoints.end(),
                     [&](const auto& endpoint) {
                       return y.endpoints.count(endpoint) != 0;
                     });
}

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat x;
  struct stat y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 &&
         x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

std::string ShownLocation(const std::string& location) {
  if (!IsPostgresLocation(location)) return location;
  // Until the URL's own redaction: the part before the host, and every
  // parameter, could carry a password; the rest names the store.
  const size_t scheme_end = location.find("://") + 3;
  const size_t at = location.find('@', scheme_end);
  const size_t path_at = location.find('/', scheme_end);
  std::string shown = location;
  const size_t query_at = shown.find('?');
  if (query_at != std::string::npos) {
    std::string query;
    for (const std::string& pair : Split(shown.substr(query_at + 1), '&')) {
      query += query.empty() ? "?" : "&";
      query += pair.rfind("password=", 0) == 0 ? "password=***" : pair;
    }
    shown.replace(query_at, std::string::npos, query);
  }
  if (at != std::string::npos && (path_at == std::string::npos || at < path_at)) {
    const size_t colon = location.find(':', scheme_end);
    if (colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  return shown;
}

bool SameStoreLocation(const std::string& a, const std::string& b) {
  const bool postgres = IsPostgresLocation(a);
  if (postgres != IsPostgresLocation(b)) return false;
  return postgres ? SamePostgresStore(a, b) : SameDirectory(a, b);
}

}  // namespace vantorel::internal
