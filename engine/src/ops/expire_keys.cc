// ExpireKeys: removal of the keys whose expiry has passed.
//
// It walks the expiry index in time order up to now, from the index's floor
// (index_floor.h: past the tombstones of earlier removals), a chunk at a
// time, and removes each chunk's keys in one transaction that never waits
// for a lock (the ExpireKeys row of the lock order in transaction.h): each
// key is staged as Delete stages it, under a save point, with a guard that
// re-reads its expiry under its lock, and a key whose lock another writer
// holds is rolled back to its save point and left for a later run. Once
// the walk has ended it raises the floor to the first entry it left.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cache/index_floor.h"
#include "codec/format.h"
#include "records/access_time.h"
#include "records/key_expiry.h"
#include "state/store_state.h"
#include "txn/keyed_write.h"
#include "txn/transaction.h"
#include "util/interruption.h"
#include "util/sync_point.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

using internal::AttemptOutcome;

// Index entries read, and keys removed in one transaction, per walk step.
constexpr size_t kExpireChunkEntries = 256;

// An expired entry of the index.
struct ExpiredEntry {
  std::string key;
  uint64_t expire_at_us;
};

// The entries after `*resume` (from `start_us` when it is empty) whose time
// is at most `now_us`, at most kExpireChunkEntries of them; `*resume` moves
// to the last entry read. `*next_us` is the time of the entry after them
// (UINT64_MAX at the index's end) when the chunk is not full.
rocksdb::Status ReadExpiredChunk(const internal::StoreState& state,
                                 uint64_t start_us, uint64_t now_us,
                                 std::string* resume,
                                 std::vector<ExpiredEntry>* entries,
                                 uint64_t* next_us) {
  std::unique_ptr<internal::Cursor> it = state.database->Latest().NewCursor(
      internal::Family::kExpiryIndex, internal::WalkRange());
  if (resume->empty()) {
    it->Seek(internal::MakeExpiryIndexKey(start_us, {}));
  } else {
    it->Seek(*resume);
    if (it->Valid() && it->key() == *resume) it->Next();
  }
  *next_us = UINT64_MAX;
  for (; it->Valid() && entries->size() < kExpireChunkEntries; it->Next()) {
    uint64_t expire_at_us = 0;
    std::string_view key;
    if (!internal::ParseExpiryIndexKey(it->key().ToStringView(),
                                       &expire_at_us, &key)) {
      continue;  // verify reports it; no key to remove
    }
    if (expire_at_us > now_us) {
      *next_us = expire_at_us;
      break;
    }
    entries->push_back({std::string(key), expire_at_us});
    resume->assign(it->key().data(), it->key().size());
  }
  return it->status();
}

// One key's removal within a chunk's transaction.
struct KeyRemoval {
  KeyRemoval(internal::StoreState& state, std::string_view key)
      : trace(state.options, internal::kExpireKeyNames, key),
        staged(&state.tracked_bytes, &state.key_count) {}

  internal::OperationTrace trace;
  internal::StagedRemoval staged;
  rocksdb::Status status;  // the key's outcome, reported by its trace
  bool removed = false;
};

// Stages the removal of `key` under a save point in `txn`, when its expiry
// has still passed under its lock; anything that stops it rolls back to
// the save point, releasing what it locked. The outcome goes to `*removal`.
void StageExpiredKey(internal::Transaction* txn, internal::StoreState& state,
                     std::string_view key, KeyRemoval* removal) {
  auto still_expired = [&](internal::Transaction* locked, std::string_view,
                           bool* proceed) -> AttemptOutcome {
    uint64_t expire_at_us = 0;
    rocksdb::Status s = internal::ReadKeyExpiry(
        state, internal::UnlockedReader(locked), key, &expire_at_us);
    *proceed = s.ok() && internal::KeyHasExpired(state, expire_at_us);
    return internal::Final(s);
  };
  removal->removed = internal::StageUnderSavePoint(txn, [&] {
    bool staged = false;
    removal->status =
        internal::StageDelete(txn, state, key, still_expired, removal->trace,
                              0, &removal->staged, &staged)
            .status;
    return staged;
  });
}

// A status that leaves a key for a later run without ending ExpireKeys: a
// key already gone, or a lock another writer holds.
bool LeavesKey(const rocksdb::Status& status) {
  return status.ok() || status.IsNotFound() || internal::IsRetryable(status);
}

// Removes the keys of `entries` whose expiry has still passed, in one
// transaction without lock waits; adds the committed removals to
// `*removed` and lowers `*first_left_us` to the first entry it left. A
// status other than those LeavesKey accepts ends the chunk (the keys
// before it are still committed) and is returned.
rocksdb::Status RemoveExpiredChunk(internal::StoreState& state,
                                   const std::vector<ExpiredEntry>& entries,
                                   OperationControl* control, uint64_t* removed,
                                   uint64_t* first_left_us) {
  std::unique_ptr<internal::Transaction> txn =
      state.database->BeginTransaction(0);
  if (txn == nullptr) {
    return rocksdb::Status::IOError("BeginTransaction returned null");
  }
  const internal::Metrics metrics(state.options);
  std::deque<KeyRemoval> removals;
  rocksdb::Status final_status;
  size_t staged = 0;
  for (const ExpiredEntry& entry : entries) {
    if (!internal::NextStep(control)) {
      final_status = internal::Interrupted("ExpireKeys");
      break;
    }
    metrics.Count("vantorel.expire_key.calls");
    KeyRemoval& removal = removals.emplace_back(state, entry.key);
    StageExpiredKey(txn.get(), state, entry.key, &removal);
    staged += removal.removed ? 1 : 0;
    if (!LeavesKey(removal.status)) {
      final_status = removal.status;
      break;
    }
  }
  if (staged != 0) {
    internal::KeyCountChange keys(&state.key_count);
    keys.Add(-static_cast<int64_t>(staged));
    const uint64_t start_us = internal::MonotonicMicros();
    int64_t bytes_delta = 0;
    for (const KeyRemoval& removal : removals) {
      if (removal.removed) bytes_delta += removal.staged.bytes.delta();
    }
    rocksdb::Status s =
        internal::StageTotals(state, txn.get(), bytes_delta, 0);
    if (s.ok()) s = internal::CommitChanges(state, txn.get(), nullptr, &keys);
    metrics.RecordSince("vantorel.expire_key.commit_us", start_us);
    for (KeyRemoval& removal : removals) {
      if (!removal.removed) continue;
      if (s.ok()) {
        removal.staged.bytes.Commit();
        removal.staged.expiries.Commit();
        ++*removed;
      } else {
        removal.removed = false;
        removal.status = s;
      }
    }
    if (!LeavesKey(s)) final_status = s;
  }
  txn.reset();
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool left = i >= removals.size() || !removals[i].removed;
    if (left && entries[i].expire_at_us < *first_left_us) {
      *first_left_us = entries[i].expire_at_us;
    }
  }
  internal::TxnStats stats;
  stats.attempts = 1;
  for (KeyRemoval& removal : removals) {
    stats.write_count = removal.staged.write_count;
    removal.trace.Finish(removal.status, &stats);
  }
  return final_status;
}

}  // namespace

rocksdb::Status Store::ExpireKeys(uint64_t* removed,
                                  OperationControl* control) {
  internal::StoreState& state = *state_;
  rocksdb::Status s = internal::CheckWriteCall(state, removed, "removed");
  if (!s.ok()) return s;
  *removed = 0;
  if (!state.expiry_families.present()) return s;
  const uint64_t now_us = state.WallClockMicros();
  const internal::IndexFloor::Scan scan = state.expiry_floor.BeginScan(now_us);
  uint64_t first_left_us = UINT64_MAX;
  uint64_t next_us = UINT64_MAX;
  std::string resume;
  std::vector<ExpiredEntry> entries;
  do {
    entries.clear();
    s = ReadExpiredChunk(state, scan.start_us, now_us, &resume, &entries,
                         &next_us);
    internal::ReachSyncPoint("ExpireKeys:ChunkRead");
    if (s.ok()) {
      s = RemoveExpiredChunk(state, entries, control, removed, &first_left_us);
    }
  } while (s.ok() && entries.size() == kExpireChunkEntries);
  if (s.ok()) {
    state.expiry_floor.EndScan(scan, std::min(first_left_us, next_us));
  }
  internal::Metrics(state.options)
      .Count("vantorel.expire_keys.removed_total",
             static_cast<int64_t>(*removed));
  return s;
}

}  // namespace vantorel
