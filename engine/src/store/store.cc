// Store lifecycle: open with the database configuration, flush, close.

#include "vantorel/store.h"

#include <chrono>
#include <utility>
#include <vector>

#include "records/key_expiry.h"
#include "rocksdb/utilities/transaction_db.h"
#include "state/store_state.h"
#include "storage/rocksdb/database_process.h"
#include "storage/rocksdb/store_directory.h"
#include "store/open_config.h"
#include "store/read_only.h"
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
  if (s.ok() && txn_db == nullptr) {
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

std::vector<rocksdb::ColumnFamilyHandle*> StoreState::OpenFamilies() const {
  std::vector<rocksdb::ColumnFamilyHandle*> handles(families.all().begin(),
                                                    families.all().end());
  if (expiry_families.records() != nullptr) {
    handles.push_back(expiry_families.records());
    handles.push_back(expiry_families.index());
  }
  return handles;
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
  rocksdb::Status s = internal::CheckOpenArguments(path, out, options);
  if (!s.ok()) return s;
  // Checked before the database writes its first file into the directory.
  size_t expiry_families = 0;
  s = internal::CheckNotForeignDirectory(path, &expiry_families);
  if (s.ok()) s = internal::ClaimDatabaseThreads();
  if (!s.ok()) return s;
  auto store = std::make_unique<Store>(options);
  internal::StoreState& state = *store->state_;
  s = internal::WriterClaim::Take(path, &state.writer_claim);
  if (!s.ok()) return s;

  rocksdb::DBOptions db_options = internal::DatabaseOptions(&state);
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;

  // Both expiry families, should a crash have left one of them: the open
  // creates the other.
  const bool with_expiry = expiry_families != 0;
  rocksdb::TransactionDB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  s = rocksdb::TransactionDB::Open(
      db_options, rocksdb::TransactionDBOptions(), path,
      internal::FamilyDescriptors(state, with_expiry), &handles, &db);
  if (!s.ok()) {
    // A failed open returns no database to release the handles through.
    for (rocksdb::ColumnFamilyHandle* handle : handles) delete handle;
    return internal::ExplainLockConflict(path, s);
  }
  internal::Install(std::move(store), db, db, handles, out);
  internal::StoreState& opened = *(*out)->state_;
  if (opened.expiry_families.records() != nullptr) {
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
  s = state_->db->SyncWAL();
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
  state.live_snapshots.ReleaseAll(state.db.get());
  const std::vector<rocksdb::ColumnFamilyHandle*> handles =
      state.OpenFamilies();
  if (state.txn_db != nullptr) {
    if (!Flush().ok()) metrics.Count("vantorel.close.flush_error_total");
    // A transactional database retires a write-ahead log only after a
    // memtable flush, so without one every open would leave one more log
    // behind. A failed flush loses nothing: the log is replayed at the next
    // open.
    state.db->Flush(rocksdb::FlushOptions(), handles).PermitUncheckedError();
  }
  for (rocksdb::ColumnFamilyHandle* handle : handles) {
    state.db->DestroyColumnFamilyHandle(handle);
  }
  state.expiry_families.ReleaseUnpublished(state.db.get());
  state.families = internal::Families();
  state.expiry_families.Set(nullptr, nullptr);
  state.db.reset();
  state.txn_db = nullptr;
  state.writer_claim.Release();
  internal::RemoveScratchDir(&state);
  metrics.Count("vantorel.close.ok_total");
}

uint64_t Store::GetWallClockMicros() const { return state_->WallClockMicros(); }

}  // namespace vantorel
