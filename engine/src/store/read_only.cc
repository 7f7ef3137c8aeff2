// Read-only stores: open an existing store as a secondary instance of the
// database, which reads the writer's files and follows its log on Refresh.

#include "store/read_only.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "storage/rocksdb/database_process.h"
#include "storage/rocksdb/store_directory.h"
#include "store/open_config.h"
#include "util/sync_point.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

namespace internal {

namespace {

// A fresh directory under the system temp dir for the secondary instance's
// info log, which must not go into the store directory the writer owns.
rocksdb::Status MakeScratchDir(std::string* dir) {
  std::error_code error;
  const std::filesystem::path temp =
      std::filesystem::temp_directory_path(error);
  if (error) return rocksdb::Status::IOError("no temp dir", error.message());
  std::string pattern = (temp / "vantorel-reader-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return rocksdb::Status::IOError("cannot create a scratch dir in",
                                    temp.string());
  }
  *dir = std::move(pattern);
  return rocksdb::Status::OK();
}

}  // namespace

void RemoveScratchDir(StoreState* state) {
  if (state->scratch_dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(state->scratch_dir, ignored);
  state->scratch_dir.clear();
}

}  // namespace internal

rocksdb::Status Store::OpenReadOnly(const std::string& path,
                                    std::unique_ptr<Store>* out,
                                    const Options& options) {
  rocksdb::Status s = internal::CheckOpenArguments(path, out, options);
  if (!s.ok()) return s;
  if (!internal::HoldsStore(path)) {
    return rocksdb::Status::NotFound("no vantorel store at " + path);
  }
  size_t expiry_families = 0;
  s = internal::CheckStoreFamilies(path, &expiry_families);
  if (s.ok()) s = internal::ClaimDatabaseThreads();
  if (!s.ok()) return s;
  auto store = std::make_unique<Store>(options);
  internal::StoreState& state = *store->state_;
  s = internal::MakeScratchDir(&state.scratch_dir);
  if (!s.ok()) return s;

  rocksdb::DBOptions db_options = internal::DatabaseOptions(&state);
  // The secondary keeps every table file open: the writer may delete files
  // that the secondary still reads until its next Refresh.
  db_options.max_open_files = -1;
  // A secondary instance follows only the families it opened with: expiry
  // families the writer creates later appear at the reader's next open.
  const bool with_expiry = expiry_families == internal::kExpiryFamilyCount;
  rocksdb::DB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  s = rocksdb::DB::OpenAsSecondary(
      db_options, path, state.scratch_dir,
      internal::FamilyDescriptors(state, with_expiry), &handles, &db);
  if (!s.ok()) {
    for (rocksdb::ColumnFamilyHandle* handle : handles) delete handle;
    internal::RemoveScratchDir(&state);
    return s;
  }
  internal::Install(std::move(store), db, nullptr, handles, out);
  return rocksdb::Status::OK();
}

rocksdb::Status Store::Refresh() {
  rocksdb::Status s = state_->CheckOpen();
  if (!s.ok() || state_->txn_db != nullptr) return s;
  const internal::Metrics metrics(state_->options);
  metrics.Count("vantorel.refresh.calls");
  const uint64_t start_us = internal::MonotonicMicros();
  std::unique_lock<std::shared_mutex> exclusive(state_->refresh_mutex,
                                                std::try_to_lock);
  if (!exclusive.owns_lock()) {
    internal::ReachSyncPoint("Refresh:WaitForReads");
    exclusive.lock();
  }
  s = state_->db->TryCatchUpWithPrimary();
  // The writer's commits since reach this store only here.
  state_->key_count.Forget();
  metrics.RecordSince("vantorel.refresh.latency_us", start_us);
  return s;
}

}  // namespace vantorel
