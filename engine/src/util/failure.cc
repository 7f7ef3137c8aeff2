/*
 * Packs a FailureKind into the severity field of a RocksDB status as 0x80 plus the kind, and
 * unpacks it again. WithKind writes the mark without checking the code, while KindOf accepts it
 * only beside the code that CodeOf pairs with the kind, and otherwise answers kOther.
 */
#include "util/failure_mark.h"

namespace vantorel {

namespace {

// Marks lie above every severity the database library defines.
constexpr unsigned kFirstMark = 0x80;

rocksdb::Status::Code CodeOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::kReadOnly:
      return rocksdb::Status::kNotSupported;
    case FailureKind::kStoreInUse:
      return rocksdb::Status::kIOError;
    case FailureKind::kInterrupted:
      return rocksdb::Status::kIncomplete;
    case FailureKind::kOther:
      break;
  }
  return rocksdb::Status::kOk;
}

}  // namespace

FailureKind KindOf(const rocksdb::Status& status) {
  const unsigned severity = status.severity();
  if (severity < kFirstMark) return FailureKind::kOther;
  const auto kind = static_cast<FailureKind>(severity - kFirstMark);
  // The cast can yield a value that names no kind, so the result is compared with each markable
  // kind before CodeOf sees it.
  const bool known = kind == FailureKind::kReadOnly ||
                     kind == FailureKind::kStoreInUse ||
                     kind == FailureKind::kInterrupted;
  return known && status.code() == CodeOf(kind) ? kind : FailureKind::kOther;
}

namespace internal {

rocksdb::Status WithKind(const rocksdb::Status& status, FailureKind kind) {
  return rocksdb::Status(
      status, static_cast<rocksdb::Status::Severity>(
                  kFirstMark + static_cast<unsigned>(kind)));
}

}  // namespace internal

}  // namespace vantorel
