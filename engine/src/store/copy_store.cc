// CopyStore: the checks that keep it from changing anything it should not,
// then the records through the storage interface, whatever the backends.

#include "vantorel/copy.h"

#include <memory>

#include "state/store_state.h"
#include "storage/copy_records.h"
#include "storage/storage.h"
#include "store/store_location.h"
#include "vantorel/location.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

rocksdb::Status CheckDestinationEmpty(internal::Database& destination,
                                      const std::string& location) {
  bool empty = false;
  rocksdb::Status s = internal::HoldsNoRecord(destination, &empty);
  if (s.ok() && !empty) {
    s = rocksdb::Status::InvalidArgument(
        "destination store is not empty: " +
        RedactLocation(location));
  }
  return s;
}

// The totals a fresh open establishes from the records, on a backend that
// keeps them in the database (elsewhere the next open counts them).
rocksdb::Status ResetTotals(internal::Database& destination,
                            const internal::CopiedRecords& copied) {
  if (!destination.SharesTotals()) return rocksdb::Status::OK();
  rocksdb::Status s = destination.ResetTotal(
      internal::kTotalTrackedBytes, static_cast<int64_t>(copied.object_bytes));
  if (!s.ok()) return s;
  return destination.ResetTotal(internal::kTotalKeys,
                                static_cast<int64_t>(copied.keys));
}

rocksdb::Status CopyOpenStores(const Store& source, const Store& destination,
                               const std::string& destination_location,
                               const Options& options,
                               internal::CopiedRecords* copied) {
  internal::Database& from = *internal::StateOf(source).database;
  internal::Database& to = *internal::StateOf(destination).database;
  rocksdb::Status s = CheckDestinationEmpty(to, destination_location);
  if (!s.ok()) return s;
  std::unique_ptr<internal::ReadView> snapshot;
  s = from.NewSnapshot(&snapshot);
  if (!s.ok()) return s;
  s = internal::CopyRecords(*snapshot, internal::FamiliesToCopy(from), to,
                            options.lock_timeout_ms,
                            internal::CopyBatchLimits(), copied);
  snapshot.reset();
  if (!s.ok()) return s;
  s = ResetTotals(to, *copied);
  // Close would count a failed sync and go on; a copy reports it.
  return s.ok() ? to.SyncLog() : s;
}

}  // namespace

rocksdb::Status CopyStore(const std::string& source,
                          const std::string& destination,
                          const Options& options, CopyReport* report) {
  if (report == nullptr) {
    return rocksdb::Status::InvalidArgument("report is null");
  }
  if (internal::SameStoreLocation(source, destination)) {
    return rocksdb::Status::InvalidArgument(
        "source and destination are the same store: " +
        RedactLocation(source));
  }
  std::unique_ptr<Store> from;
  rocksdb::Status s = Store::OpenReadOnly(source, &from, options);
  if (!s.ok()) return s;
  std::unique_ptr<Store> to;
  s = Store::Open(destination, &to, options);
  if (!s.ok()) return s;
  internal::CopiedRecords copied;
  s = CopyOpenStores(*from, *to, destination, options, &copied);
  to->Close();
  from->Close();
  if (!s.ok()) return s;
  report->records_copied = copied.records;
  report->keys_copied = copied.keys;
  return s;
}

}  // namespace vantorel
