// Per-key expiry operations: Touch changes a key's expiry, GetExpiry reads
// it, ExpireKeys removes the keys whose expiry has passed.
//
// Touch locks the key (retry point "retry.user_key_lock"), checks that Get
// would read it, restages its expiry records and commits ("retry.commit").
// ExpireKeys walks the expiry index in time order up to now, a chunk at a
// time, and removes each key with the delete loop (keyed_write.h), whose
// guard re-reads the key's expiry under its lock.

#include <memory>
#include <string>
#include <vector>

#include "access_time.h"
#include "format.h"
#include "key_expiry.h"
#include "key_read.h"
#include "keyed_write.h"
#include "refresh_guard.h"
#include "store_state.h"
#include "sync_point.h"
#include "telemetry.h"
#include "transaction.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

using internal::AttemptOutcome;

const internal::DeleteNames kExpireKeySteps = {
    internal::kExpireKeyNames,
    "vantorel.expire_key.calls",
    "vantorel.expire_key.commit_us",
    {"vantorel.expire_key.retry_total", "ExpireKeys exceeded max_retries"},
};

// Index entries read per walk step: each key is then removed in its own
// transaction.
constexpr size_t kExpireChunkEntries = 256;

// The keys of the expiry index entries after `*resume` (from the first when
// it is empty) whose time is at most `now_us`, at most kExpireChunkEntries
// of them; `*resume` moves to the last entry read.
rocksdb::Status ReadExpiredChunk(const internal::StoreState& state,
                                 uint64_t now_us, std::string* resume,
                                 std::vector<std::string>* keys) {
  std::unique_ptr<rocksdb::Iterator> it(state.db->NewIterator(
      rocksdb::ReadOptions(), state.expiry_families.index()));
  if (resume->empty()) {
    it->SeekToFirst();
  } else {
    it->Seek(*resume);
    if (it->Valid() && it->key() == *resume) it->Next();
  }
  for (; it->Valid() && keys->size() < kExpireChunkEntries; it->Next()) {
    uint64_t expire_at_us = 0;
    std::string_view key;
    if (!internal::ParseExpiryIndexKey(it->key().ToStringView(),
                                       &expire_at_us, &key)) {
      continue;  // verify reports it; no key to remove
    }
    if (expire_at_us > now_us) break;
    keys->emplace_back(key);
    resume->assign(it->key().data(), it->key().size());
  }
  return it->status();
}

// Removes `key` when its expiry has still passed under its lock; `*removed`
// says whether it did. NotFound (a key already gone) and TimedOut (a lock
// not had in time) leave the key to a later run and are not errors.
rocksdb::Status RemoveExpiredKey(internal::StoreState& state,
                                 std::string_view key, bool* removed) {
  // Set by the guard of each attempt: the last one is the one that ended.
  bool expired = false;
  auto still_expired = [&](rocksdb::Transaction* txn, std::string_view,
                           bool* proceed) -> AttemptOutcome {
    uint64_t expire_at_us = 0;
    rocksdb::Status s = internal::ReadKeyExpiry(
        state, internal::UnlockedReader(txn), key, &expire_at_us);
    expired = *proceed = s.ok() && internal::KeyHasExpired(state, expire_at_us);
    return internal::Final(s);
  };
  rocksdb::Status s =
      internal::RunDelete(state, key, kExpireKeySteps, still_expired);
  *removed = s.ok() && expired;
  return s.IsNotFound() || s.IsTimedOut() ? rocksdb::Status::OK() : s;
}

}  // namespace

rocksdb::Status Store::Touch(std::string_view key, const PutOptions& expiry) {
  internal::StoreState& state = *state_;
  rocksdb::Status s = state.CheckWritable();
  if (!s.ok()) return s;
  uint64_t wanted = 0;
  s = internal::ResolveExpiry(expiry, state.WallClockMicros(), &wanted);
  if (!s.ok()) return s;
  internal::Metrics(state.options).Count("vantorel.touch.calls");
  internal::OperationTrace trace(state.options, internal::kTouchNames, key);

  auto attempt = [&](rocksdb::Transaction* txn,
                     int32_t* write_count) -> AttemptOutcome {
    std::string object_id;
    rocksdb::Status read = txn->GetForUpdate(
        rocksdb::ReadOptions(), state.families.user_kv(), key, &object_id);
    if (read.IsNotFound()) return internal::Final(read);
    if (!read.ok()) return internal::AtRetryPoint(read, "retry.user_key_lock");
    read = internal::ReadLiveValue(txn, state, key, object_id, nullptr);
    bool changed = false;
    internal::StagedExpiries expiries;
    if (read.ok()) {
      read = internal::SetKeyExpiry(txn, state, key, wanted, &expiries,
                                    write_count, &changed);
    }
    if (!read.ok() || !changed) return internal::Final(read);
    internal::TrackedBytesChange no_bytes(&state.tracked_bytes);
    return internal::CommitAttempt(txn, trace, "vantorel.touch.commit_us",
                                   &no_bytes, &expiries);
  };
  internal::TxnStats stats;
  s = internal::RunWithRetries(
      state.txn_db, state.options,
      {"vantorel.touch.retry_total", "Touch exceeded max_retries"}, trace,
      attempt, &stats);
  return trace.Finish(s, &stats);
}

rocksdb::Status Store::GetExpiry(std::string_view key,
                                 uint64_t* expire_at_us) const {
  const internal::StoreState& state = *state_;
  rocksdb::Status s = internal::CheckCall(state, expire_at_us, "expire_at_us");
  if (!s.ok()) return s;
  const internal::RefreshGuard one_state(state);
  const internal::KeyMark mark = internal::MarkKey(state, key);
  std::string object_id;
  s = state.db->Get(rocksdb::ReadOptions(), state.families.user_kv(), key,
                    &object_id);
  internal::ReachSyncPoint("GetExpiry:AfterKeyRead");
  uint64_t expiry = 0;
  if (s.ok()) {
    s = internal::ReadPairedExpiry(state, key, mark, &object_id, &expiry);
  }
  if (s.ok() && internal::KeyHasExpired(state, expiry)) {
    s = internal::KeyExpired();
  }
  if (s.ok()) *expire_at_us = expiry;
  return s;
}

rocksdb::Status Store::ExpireKeys(uint64_t* removed) {
  internal::StoreState& state = *state_;
  rocksdb::Status s = internal::CheckWriteCall(state, removed, "removed");
  if (!s.ok()) return s;
  *removed = 0;
  if (state.expiry_families.records() == nullptr) return s;
  const uint64_t now_us = state.WallClockMicros();
  std::string resume;
  std::vector<std::string> keys;
  do {
    keys.clear();
    s = ReadExpiredChunk(state, now_us, &resume, &keys);
    for (size_t i = 0; s.ok() && i < keys.size(); ++i) {
      bool gone = false;
      s = RemoveExpiredKey(state, keys[i], &gone);
      *removed += gone ? 1 : 0;
    }
  } while (s.ok() && keys.size() == kExpireChunkEntries);
  internal::Metrics(state.options)
      .Count("vantorel.expire_keys.removed_total",
             static_cast<int64_t>(*removed));
  return s;
}

}  // namespace vantorel
