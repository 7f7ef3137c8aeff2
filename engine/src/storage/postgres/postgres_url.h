// A PostgreSQL store's URL taken apart: the store it names, what libpq is
// given to connect, and the secrets no message may show.
//
//   postgresql://user[:password]@host[:port][,host2[:port2]...]/dbname
//       ?store=NAME[&other libpq parameters]
//   postgres://...                      (the same)
//   postgresql:///dbname?host=/socket/dir&user=u&store=NAME

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_POSTGRES_URL_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_POSTGRES_URL_H_

#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/status.h"

namespace vantorel::internal {

// PostgreSQL truncates longer identifiers (NAMEDATALEN - 1).
constexpr size_t kMaxStoreNameBytes = 63;

struct PostgresUrl {
  std::string store;       // the "store" parameter, percent-decoded
  std::string conninfo;    // the URL without "store", for PQconnectdb
  std::string redacted;    // the URL as messages show it (RedactLocation)
  // The password texts the URL carries, as written and decoded: removed
  // from every text libpq or the server sends back.
  std::vector<std::string> secrets;
};

// Takes `url` apart. InvalidArgument (naming the redacted URL) when it has
// no "store" parameter or an empty one, when the name is longer than
// kMaxStoreNameBytes bytes or holds a NUL byte, or when a percent escape is
// malformed.
rocksdb::Status ParsePostgresUrl(std::string_view url, PostgresUrl* out);

// `url` with its passwords replaced by "***" (see RedactLocation).
std::string RedactPostgresUrl(std::string_view url);

// `text` with every one of `secrets` replaced by "***".
std::string Sanitize(std::string text, const std::vector<std::string>& secrets);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_POSTGRES_URL_H_
