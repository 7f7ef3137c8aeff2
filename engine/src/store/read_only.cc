// Read-only stores: an existing store opened for reading (on RocksDB a
// secondary instance of the database, which reads the writer's files and
// follows its log on Refresh).

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "state/store_state.h"
#include "store/open_config.h"
#include "util/sync_point.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

rocksdb::Status Store::OpenReadOnly(const std::string& path,
                                    std::unique_ptr<Store>* out,
                                    const Options& options) {
  return internal::OpenIntoStore(path, options, internal::OpenMode::kReadOnly,
                                 out);
}

rocksdb::Status Store::Refresh() {
  rocksdb::Status s = state_->CheckOpen();
  if (!s.ok() || !state_->read_only()) return s;
  const internal::Metrics metrics(state_->options);
  metrics.Count("vantorel.refresh.calls");
  const uint64_t start_us = internal::MonotonicMicros();
  std::unique_lock<std::shared_mutex> exclusive(state_->refresh_mutex,
                                                std::try_to_lock);
  if (!exclusive.owns_lock()) {
    internal::ReachSyncPoint("Refresh:WaitForReads");
    exclusive.lock();
  }
  s = state_->database->Refresh();
  // The writer's commits since reach this store only here.
  state_->key_count.Forget();
  metrics.RecordSince("vantorel.refresh.latency_us", start_us);
  return s;
}

}  // namespace vantorel
