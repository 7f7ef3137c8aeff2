// Copying a store, record for record, to a new place: between two
// directories, from a directory to PostgreSQL, or back.

#ifndef VANTOREL_COPY_H_
#define VANTOREL_COPY_H_

#include <cstdint>
#include <string>

#include "rocksdb/status.h"
#include "vantorel/options.h"

namespace vantorel {

// What CopyStore wrote.
struct CopyReport {
  uint64_t records_copied = 0;  // records of every family
  uint64_t keys_copied = 0;     // of them, keys (user_kv records)
};

// Copies every record of the store at `source` (a directory or a
// PostgreSQL URL) into the store at `destination` (likewise; created when
// absent), byte for byte and family by family, the expiry families
// included when the source has expiry records (a destination directory gets
// those families only then), as the source stood at one moment:
// the source is opened read-only, so a writer may go on meanwhile. The
// destination is written in transactions of at most 1,000 records (or about
// 16 MiB) and then has the totals (tracked bytes, the key count) a fresh open
// of it establishes. Both stores are opened with `options` and closed
// before the call returns. Every location in a message is shown without its
// password.
//
// Writes `*report` on success. Returns InvalidArgument "report is null",
// InvalidArgument "source and destination are the same store: <source>"
// (the same directory however spelled, or URLs reaching one host and port
// with the same database, user and store), OpenReadOnly's status for a
// source that holds no store, Open's for a destination that cannot be
// opened for writing, and InvalidArgument "destination store is not empty:
// <destination>" when the destination holds any record; none of these
// changes either store. Otherwise the first failed read's, write's or
// commit's status: the destination then keeps what was committed before
// (remove it and copy again). Thread-safe. Nothing else may write the
// destination meanwhile: a write there fails the copy or is overwritten.
rocksdb::Status CopyStore(const std::string& source,
                          const std::string& destination,
                          const Options& options, CopyReport* report);

}  // namespace vantorel

#endif  // VANTOREL_COPY_H_
