// Per-key expiry operations: Touch changes a key's expiry, GetExpiry reads
// it (ExpireKeys, which removes the keys whose expiry has passed, is in
// expire_keys.cc).
//
// Touch locks the key (retry point "retry.user_key_lock"), checks that Get
// would read it, restages its expiry records and commits ("retry.commit").

#include <string>

#include "codec/format.h"
#include "ops/key_read.h"
#include "records/access_time.h"
#include "records/key_expiry.h"
#include "state/refresh_guard.h"
#include "state/store_state.h"
#include "txn/keyed_write.h"
#include "txn/transaction.h"
#include "util/interruption.h"
#include "util/sync_point.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

using internal::Family;

namespace {

using internal::AttemptOutcome;

}  // namespace

rocksdb::Status Store::Touch(std::string_view key, const PutOptions& expiry) {
  internal::StoreState& state = *state_;
  rocksdb::Status s = state.CheckWritable();
  if (!s.ok()) return s;
  uint64_t wanted = 0;
  // Resolved once, before the attempts, so a retry stages the same expiry instead of one reckoned
  // from a later clock reading.
  s = internal::ResolveExpiry(expiry, state.WallClockMicros(), &wanted);
  if (!s.ok()) return s;
  internal::Metrics(state.options).Count("vantorel.touch.calls");
  internal::OperationTrace trace(state.options, internal::kTouchNames, key);

  auto attempt = [&](internal::Transaction* txn,
                     int32_t* write_count) -> AttemptOutcome {
    std::string object_id;
    rocksdb::Status read = txn->GetForUpdate(Family::kUserKv, key, &object_id);
    // A missing key ends the operation, while other lock failures go to the retry point, where
    // RunWithRetries may start a new attempt.
    if (read.IsNotFound()) return internal::Final(read);
    if (!read.ok()) {
      return internal::AtRetryPoint(read, internal::kUserKeyLockEvent);
    }
    // Done under the key's lock. An expired key that is still stored fails here, so Touch cannot
    // revive it with a later expiry.
    read = internal::ReadLiveValue(txn, state, key, object_id, nullptr);
    if (!read.ok()) return internal::Final(read);
    bool changed = false;
    internal::StagedExpiries expiries;
    AttemptOutcome expiry = internal::SetKeyExpiry(
        txn, state, key, wanted, &expiries, write_count, &changed);
    // When the staged expiry changes nothing, the attempt ends with its ok outcome and skips the
    // commit.
    if (!expiry.ok() || !changed) return expiry;
    // The key and its object both stay, so the byte change is left empty and no key count change
    // is passed.
    internal::TrackedBytesChange no_bytes(&state.tracked_bytes);
    return internal::CommitAttempt(state, txn, trace,
                                   "vantorel.touch.commit_us", &no_bytes,
                                   &expiries);
  };
  internal::TxnStats stats;
  s = internal::RunWithRetries(*state.database, state.options,
      {"vantorel.touch.retry_total", "Touch exceeded max_retries"}, trace,
      attempt, &stats);
  return trace.Finish(s, &stats);
}

// Reads without locking the key: a mark, the key's record and then its expiry, under one refresh
// guard held until the return.
rocksdb::Status Store::GetExpiry(std::string_view key,
                                 uint64_t* expire_at_us) const {
  const internal::StoreState& state = *state_;
  rocksdb::Status s = internal::CheckCall(state, expire_at_us, "expire_at_us");
  if (!s.ok()) return s;
  const internal::RefreshGuard one_state(state);
  // Taken before the key is read, because ReadPairedExpiry needs it to match the expiry with the
  // object id read in between.
  const internal::KeyMark mark = internal::MarkKey(state, key);
  std::string object_id;
  s = state.database->Latest().Get(Family::kUserKv, key, &object_id);
  internal::ReachSyncPoint("GetExpiry:AfterKeyRead");
  uint64_t expiry = 0;
  if (s.ok()) {
    s = internal::ReadPairedExpiry(state, key, mark, &object_id, &expiry);
  }
  // A key whose time has passed may still be stored until ExpireKeys removes it; it gets the same
  // status as in Get, not its old time.
  if (s.ok() && internal::KeyHasExpired(state, expiry)) {
    s = internal::KeyExpired();
  }
  // Assigned only on success, so a missing or expired key does not pass a time to the caller here.
  if (s.ok()) *expire_at_us = expiry;
  return s;
}

}  // namespace vantorel
