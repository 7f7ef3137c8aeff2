// SweepKeys scans user_kv at one snapshot, a chunk of keys at a time, reads
// the metadata of the chunk's objects in one batch, and removes the chunk's
// ghost keys in one short transaction (the SweepKeys row of the lock order
// in transaction.h).

#include "ops/key_sweep.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "records/access_time.h"
#include "records/key_expiry.h"
#include "state/snapshot_scan.h"
#include "txn/transaction.h"
#include "util/interruption.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

namespace internal {

namespace {

// Keys read, and ghosts removed, per transaction: short enough that a
// writer of one of them waits little.
constexpr size_t kSweepChunkKeys = 256;

// The entries of `chunk` whose object is gone at the scan's snapshot.
rocksdb::Status FindGhosts(const StoreState& state, const SnapshotScan& scan,
                           const std::vector<ScannedKey>& chunk,
                           std::vector<ScannedKey>* ghosts) {
  std::vector<rocksdb::Slice> ids;
  ids.reserve(chunk.size());
  for (const ScannedKey& entry : chunk) ids.emplace_back(entry.object_id);
  std::vector<ObjectPresence> presence;
  rocksdb::Status s =
      ReadPresence(state, scan.view(), ids, &presence);
  if (!s.ok()) return s;
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (presence[i] == ObjectPresence::kGone) ghosts->push_back(chunk[i]);
  }
  return rocksdb::Status::OK();
}

}  // namespace

uint64_t RemoveGhostKeys(StoreState& state,
                         const std::vector<ScannedKey>& ghosts) {
  if (ghosts.empty()) return 0;
  std::unique_ptr<Transaction> txn = state.database->BeginTransaction(0);
  if (txn == nullptr) return 0;
  // One per key staged, so that a key rolled back leaves the cache alone.
  std::deque<StagedExpiries> expiries;
  for (const ScannedKey& ghost : ghosts) {
    StagedExpiries& staged = expiries.emplace_back();
    const bool removed = StageUnderSavePoint(txn.get(), [&] {
      std::string object_id;
      int32_t writes = 0;
      // A key whose object is gone may still carry an expiry.
      return txn->GetForUpdate(Family::kUserKv, ghost.key, &object_id).ok() &&
             object_id == ghost.object_id &&
             txn->Delete(Family::kUserKv, ghost.key).ok() &&
             SetKeyExpiry(txn.get(), state, ghost.key, 0, &staged, &writes)
                 .ok();
    });
    if (!removed) expiries.pop_back();
  }
  if (expiries.empty()) return 0;
  KeyCountChange keys(&state.key_count);
  keys.Add(-static_cast<int64_t>(expiries.size()));
  if (!CommitChanges(state, txn.get(), nullptr, &keys).ok()) return 0;
  for (StagedExpiries& staged : expiries) staged.Commit();
  return expiries.size();
}

}  // namespace internal

rocksdb::Status Store::SweepKeys(uint64_t* removed,
                                 OperationControl* control) {
  rocksdb::Status s = internal::CheckWriteCall(*state_, removed, "removed");
  if (!s.ok()) return s;
  internal::StoreState& state = *state_;
  s = ExpireKeys(removed, control);
  if (!s.ok()) return s;
  const internal::SnapshotScan scan(state);
  std::vector<internal::ScannedKey> chunk;
  rocksdb::Status read_status;
  // Finds and removes the ghosts of `chunk`; false stops the scan.
  auto sweep_chunk = [&]() {
    std::vector<internal::ScannedKey> ghosts;
    read_status = internal::FindGhosts(state, scan, chunk, &ghosts);
    chunk.clear();
    if (!read_status.ok()) return false;
    *removed += internal::RemoveGhostKeys(state, ghosts);
    return true;
  };
  s = scan.ForEach(internal::Family::kUserKv,
                   [&](const rocksdb::Slice& key, const rocksdb::Slice& id) {
                     if (!internal::NextStep(control)) {
                       read_status = internal::Interrupted("SweepKeys");
                       return false;
                     }
                     chunk.push_back({key.ToString(), id.ToString()});
                     return chunk.size() < internal::kSweepChunkKeys ||
                            sweep_chunk();
                   });
  if (s.ok() && read_status.ok() && !chunk.empty()) sweep_chunk();
  internal::Metrics(state.options)
      .Count("vantorel.sweep_keys.removed_total",
             static_cast<int64_t>(*removed));
  return s.ok() ? read_status : s;
}

}  // namespace vantorel
