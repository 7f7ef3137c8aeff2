// Whether two locations name one store, so that CopyStore never copies a
// store onto itself.

#ifndef VANTOREL_SRC_STORE_STORE_LOCATION_H_
#define VANTOREL_SRC_STORE_STORE_LOCATION_H_

#include <string>

namespace vantorel::internal {

// True when `a` and `b` name one store: two directories that are the same
// one (by device and inode, however spelled; false when either does not
// exist), or two PostgreSQL URLs with the same store parameter that reach a
// common host and port with the same database and user, as libpq reads
// them (spelling, parameter order, passwords and other connection settings
// aside). A URL that does not parse names no store here. Thread-safe.
bool SameStoreLocation(const std::string& a, const std::string& b);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORE_STORE_LOCATION_H_
