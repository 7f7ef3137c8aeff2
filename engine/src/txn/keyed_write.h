// The transaction loops of the single-key writes. Put and Add share the put
// loop, Delete and Take the delete loop; each operation brings its own
// metric names and, for the conditional ones, a guard that decides, under
// the key's lock, whether the write goes on.

#ifndef VANTOREL_SRC_TXN_KEYED_WRITE_H_
#define VANTOREL_SRC_TXN_KEYED_WRITE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cache/expiry_cache.h"
#include "cache/tracked_bytes.h"
#include "rocksdb/status.h"
#include "state/store_state.h"
#include "txn/transaction.h"
#include "util/telemetry.h"
#include "vantorel/put_options.h"

namespace vantorel::internal {

// Runs inside an attempt that holds the lock of a key naming `object_id`
// and sets `*proceed`: whether the write goes on. A non-OK outcome ends the
// attempt as it is (retried when it carries a retry event). A guard may run
// again in a later attempt.
using KeyGuard = std::function<AttemptOutcome(
    Transaction* txn, std::string_view object_id, bool* proceed)>;

// The names one put-like operation reports under ("vantorel.put.*" for Put).
struct PutNames {
  const OperationNames& trace;
  std::string_view calls;
  std::string_view value_bytes;
  std::string_view dedup_hit;
  std::string_view dedup_miss;
  std::string_view object_created;
  std::string_view noop_overwrite;
  std::string_view commit_us;
  RetryNames retry;
};

// The names one delete-like operation reports under.
struct DeleteNames {
  const OperationNames& trace;
  std::string_view calls;
  std::string_view commit_us;
  RetryNames retry;
};

extern const PutNames kPutSteps;
extern const DeleteNames kDeleteSteps;

// Stores `value` under `key` with the expiry of `put_options` as Put
// documents it (vantorel/store.h). When the key names an object and `guard`
// is set, the guard decides whether the key is written; `*written`, when
// not null, says whether it was (a no-op overwrite counts as written).
// `*named_value`, when not null and the key was written, receives the value
// the key then names: `value`, or under a normalization mode the bytes of
// the equal-content object it came to share.
// REQUIRES: a writable open store.
rocksdb::Status RunPut(StoreState& state, std::string_view key,
                       std::string_view value, const PutOptions& put_options,
                       const PutNames& names, const KeyGuard& guard,
                       bool* written, std::string* named_value);

// Removes `key` and its expiry as Delete documents it; NotFound for a
// missing key. When
// `guard` is set it decides whether an existing key is removed; a guard
// that stops the removal should return the status the caller gets.
// REQUIRES: a writable open store.
rocksdb::Status RunDelete(StoreState& state, std::string_view key,
                          const DeleteNames& names, const KeyGuard& guard);

// What staging one key's removal changes besides the records, to hand on
// once its transaction commits.
struct StagedRemoval {
  StagedRemoval(std::atomic<uint64_t>* tracked_bytes, KeyCount* key_count)
      : bytes(tracked_bytes), keys(key_count) {}
  TrackedBytesChange bytes;
  StagedExpiries expiries;
  KeyCountChange keys;
  int32_t write_count = 0;
};

// One attempt's staging of Delete's removal of `key` in `txn` (begun with
// the lock wait `lock_timeout_ms`), without the commit: locks the key
// ("retry.user_key_lock"; NotFound for a missing key), asks `guard` when
// set, stages the removal of the key and its expiry and releases its
// object (reclaiming it with enable_gc). `*staged` says whether the removal
// was staged: false also when the guard stopped it, with the guard's
// outcome returned.
AttemptOutcome StageDelete(Transaction* txn, StoreState& state,
                           std::string_view key, const KeyGuard& guard,
                           const OperationTrace& trace, int64_t lock_timeout_ms,
                           StagedRemoval* removal, bool* staged);

// The value of `key`, naming `object_id`, as Get decides it, read through
// `txn` that holds the key's lock: NotFound "Key expired" for an expired
// key, NotFound for a removed object, NotFound "Object expired" for an
// expired one. `*value` receives the bytes when not null; without it only
// the object's metadata is read.
rocksdb::Status ReadLiveValue(Transaction* txn,
                              const StoreState& state, std::string_view key,
                              std::string_view object_id, std::string* value);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_TXN_KEYED_WRITE_H_
