/*
 * Decides whether two location strings lead to one store, without connecting to a server.
 * Locations of different kinds never match; directories are compared through stat, and PostgreSQL
 * URLs are split into a store name and a conninfo string that libpq parses into a ServerIdentity.
 * The endpoints of two identities need to overlap, not to be equal. Anything that cannot be parsed
 * or examined gives false.
 */
#include "store/store_location.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/open_database.h"
#include "storage/postgres/postgres_url.h"

namespace vantorel::internal {

namespace {

// Filled in for an empty port, so that a URL without one equals the same URL with 5432 spelled
// out.
constexpr char kDefaultPort[] = "5432";

// Keeps empty parts, because hosts and ports are paired by position: "a,,b" gives "a", "" and "b",
// and an empty text gives one empty part.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t comma = text.find(',');
    parts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

// What chooses the server, the database and the role of a connection.
struct ServerIdentity {
  std::set<std::pair<std::string, std::string>> endpoints;  // host, port
  std::string dbname;
  std::string user;
};

// The identity in libpq's reading of `conninfo`; false when it does not
// parse.
bool ReadIdentity(const std::string& conninfo, ServerIdentity* out) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    PQfreemem(error);
    return false;
  }
  // One empty entry each, so a conninfo that names no host still yields an endpoint to compare.
  std::vector<std::string> hosts{""};
  std::vector<std::string> ports{""};
  for (const PQconninfoOption* option = options; option->keyword != nullptr;
       ++option) {
    // PQconninfoParse leaves val null for options the string does not set and fills in no
    // defaults, so an omitted dbname or user stays empty in the identity.
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    // hostaddr stands in for host where both are given, as libpq connects.
    if (keyword == "host" || keyword == "hostaddr") {
      hosts = SplitList(option->val);
    } else if (keyword == "port") {
      ports = SplitList(option->val);
    } else if (keyword == "dbname") {
      out->dbname = option->val;
    } else if (keyword == "user") {
      out->user = option->val;
    }
  }
  PQconninfoFree(options);
  // Hosts "a,b" with port "5433" give (a, 5433) and (b, 5433); with ports "5433," the second part
  // is empty and b gets 5432.
  for (size_t i = 0; i < hosts.size(); ++i) {
    // One port serves every host; a list gives each its own.
    std::string port = ports.size() == 1 ? ports[0]
                       : i < ports.size() ? ports[i]
                                          : std::string();
    out->endpoints.emplace(hosts[i], port.empty() ? kDefaultPort : port);
  }
  return true;
}

bool SamePostgresStore(const std::string& a, const std::string& b) {
  PostgresUrl x;
  PostgresUrl y;
  if (!ParsePostgresUrl(a, &x).ok() || !ParsePostgresUrl(b, &y).ok() ||
      x.store != y.store) {
    return false;
  }
  ServerIdentity sx;
  ServerIdentity sy;
  if (!ReadIdentity(x.conninfo, &sx) || !ReadIdentity(y.conninfo, &sy) ||
      sx.dbname != sy.dbname || sx.user != sy.user) {
    return false;
  }
  // One shared endpoint is enough: hosts "a,b" and "b,c" on the same port match through b.
  return std::any_of(sx.endpoints.begin(), sx.endpoints.end(),
                     [&](const auto& endpoint) {
                       return sy.endpoints.count(endpoint) != 0;
                     });
}

// stat follows symbolic links, so a link and its target count as the same directory.
bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat x;
  struct stat y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 &&
         x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

bool SameStoreLocation(const std::string& a, const std::string& b) {
  const bool postgres = IsPostgresLocation(a);
  if (postgres != IsPostgresLocation(b)) return false;
  return postgres ? SamePostgresStore(a, b) : SameDirectory(a, b);
}

}  // namespace vantorel::internal
