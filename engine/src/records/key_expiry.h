// Per-key expiry: the steps that read and stage its records.
//
// A key K expiring at time T has two records: key_expiry[K] = T and the
// entry expiry_index[T, K], which lets Sweep find the expired keys in time
// order. Only a transaction holding user_kv[K]'s row lock writes them (the
// lock order in transaction.h), always both together: under that lock they
// cannot change, so they take no lock of their own.

#ifndef VANTOREL_SRC_RECORDS_KEY_EXPIRY_H_
#define VANTOREL_SRC_RECORDS_KEY_EXPIRY_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "cache/expiry_cache.h"
#include "records/object_ops.h"
#include "rocksdb/status.h"
#include "state/store_state.h"
#include "vantorel/put_options.h"

namespace vantorel::internal {

// The expiry `put_options` ask for, as a time in microseconds since the
// Unix epoch (0 = none), a ttl counting from `now_us`. InvalidArgument
// "ttl and expire_at are exclusive" when both are set, "ttl must be
// positive" for a negative one.
rocksdb::Status ResolveExpiry(const PutOptions& put_options, uint64_t now_us,
                              uint64_t* expire_at_us);

// Whether an expiry of `expire_at_us` (0 = none) has passed at the store's
// clock.
bool KeyHasExpired(const StoreState& state, uint64_t expire_at_us);

// Whether `key` may have an expiry record: false in a store without expiry
// families, and for a key the filter of a store open for writing never saw.
bool MayHaveExpiry(const StoreState& state, std::string_view key);

// On a store open for writing that has expiry families and no other
// writers: fills a filter
// with every key of their records, and a cache with as many of their
// expiries as it holds, and hands both to them. The scan's error.
rocksdb::Status LoadExpiryFilter(StoreState& state);

// The expiry of `key` read through `read` (0 = none, also when the key
// cannot have one: MayHaveExpiry). Corruption for an undecodable record,
// or the read's error.
rocksdb::Status ReadKeyExpiry(const StoreState& state, const ReadRecord& read,
                              std::string_view key, uint64_t* expire_at_us);

// The expiry in a read of `key_expiry` whose status is `read` (NotFound:
// none, 0) and whose bytes are `encoded`. Corruption for an undecodable
// record, or the read's error.
rocksdb::Status ExpiryOfRead(const rocksdb::Status& read,
                             std::string_view encoded, uint64_t* expire_at_us);

// The expiries of `keys` read through `view` in one batched read:
// `(*expiries)[i]` for keys[i] (0 = none; all 0 without expiry families).
// Returns the first error other than NotFound.
rocksdb::Status ReadKeyExpiries(const StoreState& state, ReadView& view,
                                const std::vector<rocksdb::Slice>& keys,
                                std::vector<uint64_t>* expiries);

// Stages the change of `key`'s expiry from `current` to `wanted` (0 =
// none): the record and the index entry, both or neither. Nothing when they
// are equal. The first `wanted` expiry of a store creates its expiry
// families, then and only then: a write that stores no expiry leaves the
// store's layout as it was (should its transaction then fail, the families
// stay, empty). The writes take their records' row locks, which no other
// transaction holds for long (the key's lock orders every writer of them);
// one not had in time is the retry point "retry.user_key_lock". A failed
// creation of the families is final. REQUIRES: the caller holds the key's
// lock on a writable store; `staged` lives until the transaction has ended
// (it keeps the store's expiry cache true to the records). Adds the staged
// writes to `*write_count`.
AttemptOutcome StageKeyExpiry(Transaction* txn, StoreState& state,
                              std::string_view key, uint64_t current,
                              uint64_t wanted, StagedExpiries* staged,
                              int32_t* write_count);

// Reads `key`'s expiry through `txn` (a failed read is final) and stages
// its change to `wanted`; `*changed` (when not null) says whether anything
// was staged. REQUIRES: as StageKeyExpiry.
AttemptOutcome SetKeyExpiry(Transaction* txn, StoreState& state,
                            std::string_view key, uint64_t wanted,
                            StagedExpiries* staged, int32_t* write_count,
                            bool* changed = nullptr);

// SetKeyExpiry with `key`'s expiry record already read under the key's
// lock (a batch of locked reads read it right after the key): `read` is
// that read's status, `encoded` its bytes (ExpiryOfRead).
AttemptOutcome SetReadKeyExpiry(Transaction* txn, StoreState& state,
                                std::string_view key,
                                const rocksdb::Status& read,
                                std::string_view encoded, uint64_t wanted,
                                StagedExpiries* staged, int32_t* write_count,
                                bool* changed = nullptr);

// NotFound "Key expired": what reads answer for a key whose expiry passed.
rocksdb::Status KeyExpired();

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_RECORDS_KEY_EXPIRY_H_
