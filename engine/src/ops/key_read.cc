/*
 * Pairs a key's object id with the expiry that held when the id was read. A caller marks a key,
 * reads its user_kv record, then asks for the pairing: the stamp in the mark is compared with the
 * cache's, which gives an answer, a read of the expiry record to be confirmed, or neither. What
 * cannot be paired is read again, id and expiry both, at one new snapshot. ReadKeyWithExpiry
 * stands apart: it takes no mark and fetches both records in one batch.
 */
#include "ops/key_read.h"

#include <memory>
#include <utility>

#include "cache/expiry_cache.h"
#include "codec/format.h"
#include "records/access_time.h"
#include "records/key_expiry.h"

namespace vantorel::internal {

namespace {

// How the expiry of a key, read after its object id, is had.
enum class Pairing {
  kPaired,      // known, of the state the id was read at
  kReadRecord,  // to be read from its record, then confirmed
  kUnpaired,    // a write may have come between: read both again
};

// `*expire_at_us` is an answer only with kPaired. `*seen` is filled only when the cache was looked
// up, and must reach ConfirmRead unchanged after kReadRecord.
Pairing PairFromCache(const StoreState& state, std::string_view key,
                      const KeyMark& mark, uint64_t* expire_at_us,
                      ExpiryCache::Lookup* seen) {
  *expire_at_us = 0;
  // Checked after the id's read: a key is in the filter before its first
  // expiry record is staged.
  if (!MayHaveExpiry(state, key)) return Pairing::kPaired;
  const ExpiryCache* cache = state.expiry_families.cache();
  if (cache == nullptr) {
    // A RocksDB reader's records change only under Refresh, held off; on a
    // database other processes write, no stamp tells whether a write came
    // between.
    return state.read_only() && !state.database->SharesWriters()
               ? Pairing::kReadRecord
               : Pairing::kUnpaired;
  }
  // An unstamped mark still holds stamp 0, which must not be compared as if it had been taken from
  // the cache.
  if (!mark.stamped) return Pairing::kUnpaired;
  *seen = cache->Find(key);
  // A mark of 8 against a lookup that saw 9 does not match: the id may be older than the expiry.
  // An unsettled lookup is refused even when the stamps are equal.
  if (seen->stamp != mark.stamp || !seen->settled()) return Pairing::kUnpaired;
  // A miss does not mean that the key has no expiry, only that the cache does not hold it, so the
  // record decides.
  if (!seen->found) return Pairing::kReadRecord;
  *expire_at_us = seen->expire_at_us;
  return Pairing::kPaired;
}

// Whether the record read after `seen` is still the key's expiry of the
// state the id was read at (and caches it then).
bool ConfirmRead(const StoreState& state, std::string_view key,
                 uint64_t expire_at_us, const ExpiryCache::Lookup& seen) {
  ExpiryCache* cache = state.expiry_families.cache();
  // Without a cache, only a read-only store gets as far as reading the record, and its caller
  // holds Refresh off, so there is nothing to confirm.
  return cache == nullptr || cache->RecordRead(key, expire_at_us, seen);
}

// The reader returned refers to `view` and must not be used after it is gone.
ReadRecord ReaderAt(ReadView& view) {
  return [&view](Family family, std::string_view key, std::string* value) {
    return view.Get(family, key, value);
  };
}

}  // namespace

KeyMark MarkKey(const StoreState& state, std::string_view key) {
  KeyMark mark;
  if (!state.expiry_families.present()) return mark;
  const ExpiryFilter* filter = state.expiry_families.filter();
  const ExpiryCache* cache = state.expiry_families.cache();
  if (filter != nullptr) filter->Prefetch(key);
  if (cache != nullptr) {
    cache->Prefetch(key);
    // Has to come before the caller's read of user_kv: a write landing between that read and a
    // later stamp would go unnoticed, and the old id would be paired with the new expiry.
    mark.stamp = cache->Stamp(key);
    mark.stamped = true;
  }
  return mark;
}

std::vector<KeyMark> MarkKeys(const StoreState& state,
                              const std::vector<rocksdb::Slice>& keys) {
  std::vector<KeyMark> marks(keys.size());
  if (!state.expiry_families.present()) return marks;
  const ExpiryFilter* filter = state.expiry_families.filter();
  const ExpiryCache* cache = state.expiry_families.cache();
  // Prefetches for the whole batch are issued before the first stamp is loaded, so that the memory
  // loads overlap instead of being waited for one by one.
  for (const rocksdb::Slice& key : keys) {
    if (filter != nullptr) filter->Prefetch(key.ToStringView());
    if (cache != nullptr) cache->Prefetch(key.ToStringView());
  }
  if (cache == nullptr) return marks;
  for (size_t i = 0; i < keys.size(); ++i) {
    marks[i].stamp = cache->Stamp(keys[i].ToStringView());
    marks[i].stamped = true;
  }
  return marks;
}

rocksdb::Status ReadPairedExpiry(const StoreState& state, std::string_view key,
                                 const KeyMark& mark, std::string* object_id,
                                 uint64_t* expire_at_us) {
  ExpiryCache::Lookup seen;
  switch (PairFromCache(state, key, mark, expire_at_us, &seen)) {
    case Pairing::kPaired:
      return rocksdb::Status::OK();
    case Pairing::kReadRecord: {
      const rocksdb::Status s = ReadKeyExpiry(
          state, LatestReader(*state.database), key, expire_at_us);
      // An error is returned as it is. An expiry that is not confirmed falls through to the
      // snapshot below, which replaces the id as well.
      if (!s.ok() || ConfirmRead(state, key, *expire_at_us, seen)) return s;
      break;
    }
    case Pairing::kUnpaired:
      break;
  }
  std::unique_ptr<ReadView> snapshot;
  rocksdb::Status s = state.database->NewSnapshot(&snapshot);
  // A key absent at the snapshot ends here with NotFound, and its expiry is not read.
  if (s.ok()) s = snapshot->Get(Family::kUserKv, key, object_id);
  if (s.ok()) {
    s = ReadKeyExpiry(state, ReaderAt(*snapshot), key, expire_at_us);
  }
  return s;
}

rocksdb::Status ReadKeyWithExpiry(const StoreState& state, std::string_view key,
                                  std::string* object_id,
                                  uint64_t* expire_at_us) {
  *expire_at_us = 0;
  std::string encoded;
  // The id is entry 0 and the expiry, when asked for, entry 1, so the size of the batch later
  // tells whether there is an expiry to decode.
  std::vector<PointRead> reads{{Family::kUserKv, key, object_id, {}}};
  if (MayHaveExpiry(state, key)) {
    reads.push_back({Family::kKeyExpiry, key, &encoded, {}});
  }
  state.database->Latest().GetBatch(&reads);
  if (!reads[0].status.ok()) return reads[0].status;
  if (reads.size() == 1) return rocksdb::Status::OK();
  return ExpiryOfRead(reads[1].status, encoded, expire_at_us);
}

rocksdb::Status ReadPairedExpiries(const StoreState& state,
                                   const std::vector<rocksdb::Slice>& keys,
                                   const std::vector<KeyMark>& marks,
                                   std::vector<rocksdb::PinnableSlice>* ids,
                                   std::vector<rocksdb::Status>* statuses,
                                   std::vector<uint64_t>* expiries) {
  expiries->assign(keys.size(), 0);
  std::vector<size_t> to_read;  // positions, and what the cache saw of them
  std::vector<rocksdb::Slice> read_keys;
  std::vector<ExpiryCache::Lookup> seen;
  std::vector<size_t> unpaired;
  for (size_t i = 0; i < keys.size(); ++i) {
    // A key whose id was not read keeps the expiry 0 assigned above and is never read again.
    if (!(*statuses)[i].ok()) continue;
    ExpiryCache::Lookup lookup;
    switch (PairFromCache(state, keys[i].ToStringView(), marks[i],
                          &(*expiries)[i], &lookup)) {
      case Pairing::kPaired:
        break;
      case Pairing::kReadRecord:
        to_read.push_back(i);
        read_keys.push_back(keys[i]);
        seen.push_back(lookup);
        break;
      case Pairing::kUnpaired:
        unpaired.push_back(i);
        break;
    }
  }
  std::vector<uint64_t> read;
  // Read at the latest state, not at a snapshot, so each result counts only once its own lookup
  // confirms it.
  rocksdb::Status s =
      ReadKeyExpiries(state, state.database->Latest(), read_keys, &read);
  if (!s.ok()) return s;
  // Entry j of `read_keys`, `seen` and `read` belongs to position to_read[j]. With to_read {1, 4},
  // a refusal at j = 1 sends key 4, not key 1, to `unpaired`.
  for (size_t j = 0; j < to_read.size(); ++j) {
    if (ConfirmRead(state, read_keys[j].ToStringView(), read[j], seen[j])) {
      (*expiries)[to_read[j]] = read[j];
    } else {
      unpaired.push_back(to_read[j]);
    }
  }
  if (unpaired.empty()) return s;

  std::unique_ptr<ReadView> snapshot;
  s = state.database->NewSnapshot(&snapshot);
  if (!s.ok()) return s;
  std::vector<rocksdb::Slice> again;
  // Refused reads were appended after the keys found unpaired at first, so the positions need not
  // ascend; `unpaired` maps each result back to its key.
  for (size_t i : unpaired) again.push_back(keys[i]);
  std::vector<rocksdb::PinnableSlice> again_ids;
  std::vector<rocksdb::Status> again_statuses;
  snapshot->MultiGet(Family::kUserKv, again, &again_ids, &again_statuses);
  s = ReadKeyExpiries(state, *snapshot, again, &read);
  for (size_t j = 0; j < unpaired.size(); ++j) {
    const size_t i = unpaired[j];
    (*ids)[i] = std::move(again_ids[j]);
    (*statuses)[i] = again_statuses[j];
    // New ids and statuses are stored even when the expiries could not be read; the expiries
    // themselves are taken only from a read that succeeded.
    if (s.ok()) (*expiries)[i] = read[j];
  }
  return s;
}

}  // namespace vantorel::internal
