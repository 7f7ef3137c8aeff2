// Transactions of a store: the order in which they lock records, the
// retry points of an attempt, and the one retry loop that Put, Add, Delete,
// Take and Write share.
//
// Lock order. Every transaction takes its row locks in this order, so two
// of them never wait on each other in a cycle (a "no wait" lock fails at
// once instead of waiting):
//
//   Put       1. user_kv[key] (its expiry read under it, unlocked)
//             2. dedup_index[digest] (1 and 2 in one GetForUpdateBatch)
//             3. refcount of the new and of the old object, lower id first
//                (an object the Put creates has a fresh id that no other
//                transaction can reach: its count is written, not locked)
//             4. reclamation of the old object (below), with enable_gc
//   Add       1. user_kv[key]
//             then, when the key has no value (it reads the key's object
//             without locks), steps 2 to 4 of Put
//   Delete    1. user_kv[key]
//             2. refcount of its object
//             3. reclamation of that object (below), with enable_gc
//   Take      1. user_kv[key]
//             then, once it has read the value without locks, steps 2 and
//             3 of Delete
//   Write     1. user_kv of every key of the batch, in byte order
//             2. dedup_index of every digest it stores, in byte order
//             (each step one GetForUpdateBatch, as is step 3's with
//             enable_gc)
//             3. refcount of every object whose count it changes, in id
//                order; with enable_gc all of them (every object its keys
//                or digests name) before the first reclamation
//             4. with enable_gc, the reclamation (below) of each object left
//                without a reference, in id order
//   Reclaim   (DeleteObject, inside the transactions above and below; the
//             count is already held)
//             1. object_meta[id]
//             2. dedup_index[digest], no wait: Put holds a digest before
//                the count, reclamation the count before the digest
//             3. the object's value, count and LRU records (write locks)
//   Sweep, Prune removal   refcount, object_meta, then Reclaim
//   EvictLRU removal       refcount, then Reclaim
//   SweepKeys removal      user_kv of each key of a chunk, in byte order
//                          (its object is gone: nothing else is locked),
//                          never waiting: a held key is left, as ExpireKeys
//                          leaves one
//   Touch     1. user_kv[key]
//   ExpireKeys removal     as Delete for each key of a chunk, in index
//                          order, in one transaction that never waits: a
//                          key with a lock held elsewhere is rolled back to
//                          its save point (which releases what it locked)
//                          and left for a later run
//
// A key's expiry records (key_expiry[key] and its expiry_index entry) are
// written only by a transaction holding user_kv[key], at any step after it,
// and take no lock of their own: that key lock orders every writer of them.
//   Access-time update (Get)  refcount, object_meta, lru_index, never
//                             waiting: a busy object keeps its old time
//
// Until the live key count is established, a commit that creates or removes
// keys passes KeyCount's gate (key_count.h), after every row lock of its
// transaction; nothing else is taken while it is held.
//
// A read-only store takes no row locks. Its Refresh holds
// StoreState::refresh_mutex exclusively, and its scans and reads (Get,
// MultiGet, GetExpiry) hold it shared (RefreshGuard); no other lock is
// taken while holding it.
//
// Verbs: Delete removes a key; Release drops the reference a key held on an
// object; Reclaim removes every record of an object.

#ifndef VANTOREL_SRC_TXN_TRANSACTION_H_
#define VANTOREL_SRC_TXN_TRANSACTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "cache/expiry_cache.h"
#include "cache/tracked_bytes.h"
#include "state/key_count.h"
#include "state/store_state.h"
#include "storage/storage.h"
#include "util/telemetry.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// TimedOut, Aborted, Busy and TryAgain: lock conflicts worth another attempt.
bool IsRetryable(const rocksdb::Status& status);

// How one attempt ended. `retry_event` is set only when the attempt stopped
// at one of its retry points with a retryable status; every other non-OK
// status is final.
// Steps of an attempt that take locks return it too, so that a conflict is
// marked as retryable where it happens and passed on as it is.
struct AttemptOutcome {
  rocksdb::Status status;
  std::string_view retry_event;

  bool ok() const { return status.ok(); }
};

constexpr std::string_view kUserKeyLockEvent = "retry.user_key_lock";

// The outcome of a retry point that returned `status`: retried under
// `event` when retryable, final otherwise. Retry points are the locking
// reads, the commit, and every staged write (Put, Delete and their
// untracked forms): a write locks its record unless the attempt holds it
// already, and that lock can time out as a locking read's can, on a row
// another transaction holds (TimedOut, subcode kLockTimeout) or, with no
// lock wait, on the lock table's stripe mutex another lock request holds
// for a moment (TimedOut, kMutexTimeout).
inline AttemptOutcome AtRetryPoint(rocksdb::Status status,
                                   std::string_view event) {
  const bool retry = IsRetryable(status);
  return {std::move(status), retry ? event : std::string_view()};
}

// A step that ended without a retry point: `status` is final.
inline AttemptOutcome Final(rocksdb::Status status) {
  return {std::move(status), {}};
}

// Runs `stage` under a save point of `txn`: what it staged is kept when it
// returns true, else rolled back, which also releases every lock it took.
// For maintenance that passes over a record it cannot lock at once and
// goes on with the rest in the same transaction.
bool StageUnderSavePoint(Transaction* txn,
                         const std::function<bool()>& stage);

// On a database whose SharesTotals() is true, stages `bytes_delta` and
// `keys_delta` (nothing for 0) as `txn`'s changes of the shared tracked
// bytes and key count; OK and nothing done elsewhere.
rocksdb::Status StageTotals(const StoreState& state, Transaction* txn,
                            int64_t bytes_delta, int64_t keys_delta);

// Commits `txn`, first staging, on a database whose SharesTotals() is true,
// the attempt's changes of the shared totals: `bytes`' and `keys`' (either
// may be null). On success commits `*bytes`; the key count moves through
// its gate (key_count.h).
rocksdb::Status CommitChanges(const StoreState& state, Transaction* txn,
                              TrackedBytesChange* bytes, KeyCountChange* keys);

// Commits, recording the commit's duration under `histogram`, and on
// success commits `*bytes`, the attempt's change to the tracked total,
// `*expiries`, the expiries it staged, and `*keys` when given, the keys it
// creates and removes (an attempt that may change them must give it); a
// retryable failure is the "retry.commit" retry point.
AttemptOutcome CommitAttempt(const StoreState& state, Transaction* txn,
                             const OperationTrace& trace,
                             std::string_view histogram,
                             TrackedBytesChange* bytes,
                             StagedExpiries* expiries,
                             KeyCountChange* keys = nullptr);

// One attempt's work inside `txn`, commit included. Adds each staged write
// to `*write_count`.
using AttemptBody = std::function<AttemptOutcome(Transaction* txn,
                                                 int32_t* write_count)>;

// Per-operation names of the loop.
struct RetryNames {
  std::string_view retry_counter;
  const char* exhausted_message;
};

// Runs `body` in fresh transactions until an attempt ends without asking for
// a retry, or options.max_retries attempts have been made (then TimedOut
// with `names.exhausted_message`). Each retry counts, adds its event to the
// span, releases the failed attempt's locks and backs off.
rocksdb::Status RunWithRetries(Database& db,
                               const Options& options, const RetryNames& names,
                               const OperationTrace& trace,
                               const AttemptBody& body, TxnStats* stats);

// The backoff before retrying after attempt `attempt`: (base << attempt)
// capped at retry_max_delay_us, times a jitter factor placed in
// [1 - j/2, 1 + j/2) by `draw`, a uniform 64-bit random value.
uint64_t BackoffDelayMicros(const Options& options, uint32_t attempt,
                            uint64_t draw);

// Sleeps the backoff for `attempt` drawn from this thread's generator, then
// reports it ("vantorel.txn.backoff_us", span attribute "backoff_us").
void Backoff(const Options& options, uint32_t attempt,
             const OperationTrace& trace);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_TXN_TRANSACTION_H_
