// Where a store lives, as messages show it.

#ifndef VANTOREL_LOCATION_H_
#define VANTOREL_LOCATION_H_

#include <string>
#include <string_view>

namespace vantorel {

// `location` fit to show: a directory path unchanged; a PostgreSQL URL
// ("postgresql://..." or "postgres://...") with the password of its
// userinfo and the value of any "password" parameter replaced by "***",
// everything else (user, hosts, database, store) kept. Every message that
// names a store's location names it through this. Thread-safe.
std::string RedactLocation(std::string_view location);

// True when `location` is a PostgreSQL URL ("postgresql://..." or
// "postgres://..."), which names no directory: what must not be made
// absolute or created as one. Thread-safe.
bool IsPostgresLocation(std::string_view location);

}  // namespace vantorel

#endif  // VANTOREL_LOCATION_H_
