/*
 * Forwards the public location functions to the internal ones; a location that is not a PostgreSQL
 * URL is returned unchanged, as a copy.
 */
#include "vantorel/location.h"

#include "storage/open_database.h"
#include "storage/postgres/postgres_url.h"

namespace vantorel {

std::string RedactLocation(std::string_view location) {
  return internal::IsPostgresLocation(location)
             ? internal::RedactPostgresUrl(location)
             : std::string(location);
}

bool IsPostgresLocation(std::string_view location) {
  return internal::IsPostgresLocation(location);
}

}  // namespace vantorel
