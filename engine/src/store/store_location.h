// Where a store is, as CopyStore sees it: whether two locations name the
// same store, and how a location is shown in a message.

#ifndef VANTOREL_SRC_STORE_STORE_LOCATION_H_
#define VANTOREL_SRC_STORE_STORE_LOCATION_H_

#include <string>

namespace vantorel::internal {

// `location` as a message shows it: without a password.
std::string ShownLocation(const std::string& location);

// True when `a` and `b` name one store: two directories that are the same
// one (by device and inode, however spelled; false when either does not
// exist), or two PostgreSQL URLs that reach a common host and port with the
// same database, user and store parameter (spelling, parameter order,
// passwords and connection settings aside).
bool SameStoreLocation(const std::string& a, const std::string& b);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORE_STORE_LOCATION_H_
