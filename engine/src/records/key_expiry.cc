/*
 * Turns put options into an absolute expiry time, and reads and stages the expiry of keys, with 0
 * standing for none throughout. Reads first ask MayHaveExpiry, so a key it rules out costs no
 * lookup, and single and batched reads alike are decoded by ExpiryOfRead. SetKeyExpiry and
 * SetReadKeyExpiry differ only in where the current time comes from; both then pass through
 * ChangeKeyExpiry to StageKeyExpiry, which updates the filter before it writes the records.
 */
#include "records/key_expiry.h"

#include <chrono>
#include <memory>
#include <string>

#include "codec/format.h"
#include "records/access_time.h"
#include "state/store_state.h"

namespace vantorel::internal {

// At now_us = 1,000 a ttl of 500 gives 1,500. Without a ttl, expire_at_us is passed on as given,
// even when it already lies in the past. On an error `*expire_at_us` is left untouched.
rocksdb::Status ResolveExpiry(const PutOptions& put_options, uint64_t now_us,
                              uint64_t* expire_at_us) {
  const int64_t ttl_us = put_options.ttl.count();
  // Tested before the sign, so a negative ttl given together with expire_at_us is reported as the
  // conflict.
  if (ttl_us != 0 && put_options.expire_at_us != 0) {
    return rocksdb::Status::InvalidArgument("ttl and expire_at are exclusive");
  }
  if (ttl_us < 0) {
    return rocksdb::Status::InvalidArgument("ttl must be positive");
  }
  *expire_at_us = ttl_us != 0 ? now_us + static_cast<uint64_t>(ttl_us)
                              : put_options.expire_at_us;
  return rocksdb::Status::OK();
}

// True means only "look it up". Without a filter each key of a store with expiry families gets
// true: that costs reads but hides no expiry.
bool MayHaveExpiry(const StoreState& state, std::string_view key) {
  if (!state.expiry_families.present()) return false;
  const ExpiryFilter* filter = state.expiry_families.filter();
  return filter == nullptr || filter->MayHaveExpiry(key);
}

// Filter and cache are built aside and handed over only after a complete scan. A partly filled
// filter would deny expiries that exist, so an early return drops both.
rocksdb::Status LoadExpiryFilter(StoreState& state) {
  auto filter = std::make_unique<ExpiryFilter>(
      ExpiryFamilies::FilterBytes(state.options));
  auto cache = std::make_unique<ExpiryCache>(
      ExpiryFamilies::CacheEntries(state.options));
  std::unique_ptr<Cursor> it =
      state.database->Latest().NewCursor(Family::kKeyExpiry, WalkRange());
  for (it->Seek({}); it->Valid(); it->Next()) {
    const std::string_view key = it->key().ToStringView();
    filter->Add(key);
    uint64_t expire_at_us = 0;
    rocksdb::Status s =
        DecodeExpiryTime(it->value().ToStringView(), &expire_at_us);
    if (!s.ok()) return s;
    cache->RecordRead(key, expire_at_us, cache->Find(key));
  }
  // The loop also ends when the cursor fails, so its end alone does not prove that all records
  // were seen.
  if (!it->status().ok()) return it->status();
  state.expiry_families.SetInMemory(std::move(filter), std::move(cache));
  return rocksdb::Status::OK();
}

// The boundary counts as passed: an expiry of 1,000 has passed at 1,000 but not at 999. Without
// the zero test, a key with no expiry would count as expired at once.
bool KeyHasExpired(const StoreState& state, uint64_t expire_at_us) {
  return expire_at_us != 0 && expire_at_us <= state.WallClockMicros();
}

rocksdb::Status ReadKeyExpiry(const StoreState& state, const ReadRecord& read,
                              std::string_view key, uint64_t* expire_at_us) {
  *expire_at_us = 0;
  if (!MayHaveExpiry(state, key)) return rocksdb::Status::OK();
  std::string encoded;
  rocksdb::Status s = read(Family::kKeyExpiry, key, &encoded);
  return ExpiryOfRead(s, encoded, expire_at_us);
}

rocksdb::Status ExpiryOfRead(const rocksdb::Status& read,
                             std::string_view encoded, uint64_t* expire_at_us) {
  *expire_at_us = 0;
  // Tested before ok(): NotFound is not an OK status and would otherwise be handed on as an error.
  if (read.IsNotFound()) return rocksdb::Status::OK();
  return read.ok() ? DecodeExpiryTime(encoded, expire_at_us) : read;
}

rocksdb::Status ReadKeyExpiries(const StoreState& state, ReadView& view,
                                const std::vector<rocksdb::Slice>& keys,
                                std::vector<uint64_t>* expiries) {
  // The zeros are already the answer for the keys skipped below.
  expiries->assign(keys.size(), 0);
  // Only the keys that may have an expiry are read.
  std::vector<size_t> positions;
  std::vector<rocksdb::Slice> candidates;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!MayHaveExpiry(state, keys[i].ToStringView())) continue;
    // Maps a candidate back to its key: if the second of three keys is ruled out, positions is {0,
    // 2} and candidate 1 fills expiries[2].
    positions.push_back(i);
    candidates.push_back(keys[i]);
  }
  // A store without expiry families always returns here, before a family it does not have is read.
  if (candidates.empty()) return rocksdb::Status::OK();
  std::vector<rocksdb::PinnableSlice> values;
  std::vector<rocksdb::Status> statuses;
  view.MultiGet(Family::kKeyExpiry, candidates, &values, &statuses);
  for (size_t j = 0; j < candidates.size(); ++j) {
    rocksdb::Status s = ExpiryOfRead(statuses[j], values[j].ToStringView(),
                                     &(*expiries)[positions[j]]);
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

// From 0 to 500 puts both records; from 500 to 900 removes the index entry for 500, overwrites the
// record and adds the entry for 900; from 900 to 0 deletes both.
AttemptOutcome StageKeyExpiry(Transaction* txn, StoreState& state,
                              std::string_view key, uint64_t current,
                              uint64_t wanted, StagedExpiries* staged,
                              int32_t* write_count) {
  if (current == wanted) return {};
  ExpiryFamilies& families = state.expiry_families;
  // Only a non-zero `wanted` gets here without families: a non-zero `current` comes from a record,
  // and equal values have returned.
  if (!families.present()) {
    rocksdb::Status s = families.Create(*state.database, state.options,
                                        !state.database->SharesWriters());
    if (!s.ok()) return Final(std::move(s));
  }
  // Before the records are staged: a reader that can see them finds the
  // key in the filter.
  if (wanted != 0 && families.filter() != nullptr) families.filter()->Add(key);
  staged->Staged(families.cache(), &state.expiry_floor, key, wanted);
  rocksdb::Status s;
  if (current != 0) {
    // The time is part of the index key, so a put for the new time would not replace the old
    // entry.
    s = txn->DeleteUntracked(Family::kExpiryIndex,
                             MakeExpiryIndexKey(current, key));
    // When a new time follows, the put below overwrites this record, so it is deleted only when
    // the expiry is cleared.
    if (s.ok() && wanted == 0) {
      s = txn->DeleteUntracked(Family::kKeyExpiry, key);
    }
  }
  if (s.ok() && wanted != 0) {
    s = txn->PutUntracked(Family::kKeyExpiry, key, EncodeExpiryTime(wanted));
    if (s.ok()) {
      s = txn->PutUntracked(Family::kExpiryIndex,
                            MakeExpiryIndexKey(wanted, key), {});
    }
  }
  if (s.ok()) *write_count += 2;
  return AtRetryPoint(std::move(s), kUserKeyLockEvent);
}

namespace {

// StageKeyExpiry, reporting to `*changed` (when not null) whether anything
// was staged.
AttemptOutcome ChangeKeyExpiry(Transaction* txn, StoreState& state,
                               std::string_view key, uint64_t current,
                               uint64_t wanted, StagedExpiries* staged,
                               int32_t* write_count, bool* changed) {
  AttemptOutcome staged_change =
      StageKeyExpiry(txn, state, key, current, wanted, staged, write_count);
  // Mirrors the early return of StageKeyExpiry, the one success that stages nothing. After a
  // failure `*changed` keeps the caller's value.
  if (staged_change.ok() && changed != nullptr) *changed = current != wanted;
  return staged_change;
}

}  // namespace

AttemptOutcome SetKeyExpiry(Transaction* txn, StoreState& state,
                            std::string_view key, uint64_t wanted,
                            StagedExpiries* staged, int32_t* write_count,
                            bool* changed) {
  uint64_t current = 0;
  rocksdb::Status s =
      ReadKeyExpiry(state, UnlockedReader(txn), key, &current);
  if (!s.ok()) return Final(std::move(s));
  return ChangeKeyExpiry(txn, state, key, current, wanted, staged, write_count,
                         changed);
}

AttemptOutcome SetReadKeyExpiry(Transaction* txn, StoreState& state,
                                std::string_view key,
                                const rocksdb::Status& read,
                                std::string_view encoded, uint64_t wanted,
                                StagedExpiries* staged, int32_t* write_count,
                                bool* changed) {
  uint64_t current = 0;
  rocksdb::Status s = ExpiryOfRead(read, encoded, &current);
  if (!s.ok()) return Final(std::move(s));
  return ChangeKeyExpiry(txn, state, key, current, wanted, staged, write_count,
                         changed);
}

// Being a NotFound status, it passes an IsNotFound() test just as an absent key does.
rocksdb::Status KeyExpired() {
  return rocksdb::Status::NotFound("Key expired");
}

}  // namespace vantorel::internal
