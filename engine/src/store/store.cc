// Store lifecycle: open with the database configuration, flush, close.

#include "vantorel/store.h"

#include <chrono>
#include <utility>

#include "records/key_expiry.h"
#include "state/store_state.h"
#include "storage/rocksdb/database_process.h"
#include "store/open_config.h"
#include "util/failure_mark.h"
#include "util/fork_generation.h"
#include "util/telemetry.h"

namespace vantorel {

namespace internal {

StoreState::~StoreState() = default;

rocksdb::Status StoreState::CheckOpen() const {
  return is_open() ? CheckOpenerProcess(opener_generation)
                   : rocksdb::Status::InvalidArgument("db is closed");
}

bool StoreState::InOpenerProcess() const {
  return ForkGeneration() == opener_generation;
}

rocksdb::Status StoreState::CheckWritable() const {
  rocksdb::Status s = CheckOpen();
  if (s.ok() && read_only()) {
    s = WithKind(rocksdb::Status::NotSupported("store is open read-only"),
                 FailureKind::kReadOnly);
  }
  return s;
}

uint64_t StoreState::WallClockMicros() const {
  if (options.clock != nullptr) return options.clock->WallClockMicros();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)
                 .count()) /
         1000;
}

StoreState& StateOf(const Store& store) { return *store.state_; }

}  // namespace internal

Store::Store(const Options& options)
    : state_(std::make_unique<internal::StoreState>(options)) {}

Store::~Store() {
  // In a forked child closing would write the parent's memtables into its
  // files and wait on locks and threads left behind: leaked on purpose.
  if (!state_->InOpenerProcess()) {
    static_cast<void>(state_.release());
    return;
  }
  Close();
}

rocksdb::Status Store::Open(const std::string& path,
                            std::unique_ptr<Store>* out,
                            const Options& options) {
  rocksdb::Status s =
      internal::OpenIntoStore(path, options, internal::OpenMode::kWrite, out);
  if (!s.ok()) return s;
  internal::StoreState& opened = *(*out)->state_;
  if (opened.expiry_families.present() &&
      !opened.database->SharesWriters()) {
    s = internal::LoadExpiryFilter(opened);
  }
  if (s.ok() && options.auto_evict && options.max_store_bytes != 0) {
    // The limit must count what the store already holds.
    uint64_t total = 0;
    s = (*out)->RecountBytes(&total);
  }
  if (!s.ok()) (*out)->Close();
  return s;
}

rocksdb::Status Store::Flush() {
  rocksdb::Status s = state_->CheckWritable();
  if (!s.ok()) return s;
  const internal::Metrics metrics(state_->options);
  metrics.Count("vantorel.flush.calls");
  const uint64_t start_us = internal::MonotonicMicros();
  s = state_->database->SyncLog();
  if (!s.ok()) {
    metrics.Count("vantorel.flush.sync_error_total");
    return s;
  }
  metrics.RecordSince("vantorel.flush.latency_us", start_us);
  metrics.Count("vantorel.flush.ok_total");
  return rocksdb::Status::OK();
}

void Store::Close() {
  internal::StoreState& state = *state_;
  if (!state.is_open() || !state.InOpenerProcess()) return;
  const internal::Metrics metrics(state.options);
  state.live_snapshots.ReleaseAll();
  if (!state.read_only()) {
    if (!Flush().ok()) metrics.Count("vantorel.close.flush_error_total");
    // A transactional database retires a write-ahead log only after a
    // memtable flush, so without one every open would leave one more log
    // behind. A failed flush loses nothing: the log is replayed at the next
    // open.
    state.database->Flush().PermitUncheckedError();
  }
  state.database->Close().PermitUncheckedError();
  state.database.reset();
  state.expiry_families.Set(false);
  metrics.Count("vantorel.close.ok_total");
}

uint64_t Store::GetWallClockMicros() const { return state_->WallClockMicros(); }

}  // namespace vantorel
