#include "records/access_time.h"

#include <memory>
#include <string>

#include "txn/transaction.h"
#include "util/age.h"

namespace vantorel::internal {

namespace {

// Moves the object's LRU entry to `now` in a short transaction that locks
// its count and metadata first (the access-time row of the lock order): an
// object being reclaimed, or already gone, gets no records written back,
// and concurrent readers cannot leave two LRU entries behind. It never
// waits for a lock; a busy object keeps its old access time. Metadata that
// carries no timing (damaged, or never timed) is left as it is.
enum class AccessWrite { kCommitted, kUntimed, kNotWritten };

// `*old_us` is the time a committed update replaced.
AccessWrite WriteAccessTime(const StoreState& state, std::string_view object_id,
                            uint64_t now, uint64_t* old_us) {
  std::unique_ptr<Transaction> txn = state.database->BeginTransaction(0);
  if (txn == nullptr) return AccessWrite::kNotWritten;
  std::string count;
  std::string encoded;
  if (!txn->GetForUpdate(Family::kRefcount, object_id, &count)
           .ok() ||
      !txn->GetForUpdate(Family::kObjectMeta, object_id,
                         &encoded)
           .ok()) {
    return AccessWrite::kNotWritten;
  }
  ObjectMeta meta;
  ObjectMeta::Deserialize(encoded, &meta);
  if (!meta.CarriesTiming()) return AccessWrite::kUntimed;
  const uint64_t old = meta.last_access_us;
  meta.last_access_us = now;
  if (!txn->Put(Family::kObjectMeta, object_id, meta.Serialize()).ok() ||
      !txn->Delete(Family::kLruIndex, MakeLRUKey(old, object_id)).ok() ||
      !txn->Put(Family::kLruIndex, MakeLRUKey(now, object_id), "").ok() ||
      !txn->Commit().ok()) {
    return AccessWrite::kNotWritten;
  }
  state.lru_floor.Added(now);
  *old_us = old;
  return AccessWrite::kCommitted;
}

// The object's recorded access time, from the hints or else the metadata
// (then remembered in the hints); false without timed metadata.
bool RecordedAccessTime(const StoreState& state, std::string_view object_id,
                        uint64_t* last_access_us) {
  const AccessHints::Lookup seen = state.access_hints.Find(object_id);
  if (seen.found) {
    *last_access_us = seen.last_access_us;
    return true;
  }
  ObjectMeta meta;
  if (!ReadTimedMeta(LatestReader(*state.database), Family::kObjectMeta,
                     object_id, &meta)) {
    return false;
  }
  state.access_hints.RecordRead(object_id, meta.last_access_us, seen);
  *last_access_us = meta.last_access_us;
  return true;
}

}  // namespace

ReadRecord LatestReader(Database& database) {
  return [&database](Family family, std::string_view key, std::string* value) {
    return database.Latest().Get(family, key, value);
  };
}

ReadRecord UnlockedReader(Transaction* txn) {
  return [txn](Family family, std::string_view key,
               std::string* value) {
    return txn->Get(family, key, value);
  };
}

size_t ReadObjects(const StoreState& state, ReadView& view,
                   const std::vector<rocksdb::Slice>& ids,
                   std::vector<rocksdb::PinnableSlice>* values,
                   std::vector<rocksdb::Status>* statuses,
                   std::vector<std::optional<ObjectMeta>>* metas,
                   bool for_access) {
  metas->assign(ids.size(), std::nullopt);
  std::vector<bool> expired(ids.size(), false);
  size_t expired_count = 0;
  const bool unhinted_access = for_access &&
                               state.options.track_access_time &&
                               !state.read_only() &&
                               state.database->SharesWriters();
  if (state.options.default_ttl_seconds != 0 || unhinted_access) {
    view.MultiGet(Family::kObjectMeta, ids, values, statuses);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!(*statuses)[i].ok()) continue;
      ObjectMeta meta;
      ObjectMeta::Deserialize((*values)[i].ToStringView(), &meta);
      if (!meta.CarriesTiming()) continue;
      expired[i] = IsExpired(state, meta);
      expired_count += expired[i] ? 1 : 0;
      (*metas)[i] = std::move(meta);
    }
  }
  view.MultiGet(Family::kObjectStore, ids, values, statuses);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (expired[i])
      (*statuses)[i] = rocksdb::Status::NotFound("Object expired");
  }
  return expired_count;
}

rocksdb::Status ReadPresence(const StoreState& state, ReadView& view,
                             const std::vector<rocksdb::Slice>& ids,
                             std::vector<ObjectPresence>* presence) {
  std::vector<rocksdb::PinnableSlice> records;
  std::vector<rocksdb::Status> statuses;
  view.MultiGet(Family::kObjectMeta, ids, &records, &statuses);
  presence->assign(ids.size(), ObjectPresence::kLive);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (statuses[i].IsNotFound()) {
      (*presence)[i] = ObjectPresence::kGone;
      continue;
    }
    if (!statuses[i].ok()) return statuses[i];
    ObjectMeta meta;
    ObjectMeta::Deserialize(records[i].ToStringView(), &meta);
    if (meta.CarriesTiming() && IsExpired(state, meta)) {
      (*presence)[i] = ObjectPresence::kExpired;
    }
  }
  return rocksdb::Status::OK();
}

bool IsExpired(const StoreState& state, const ObjectMeta& meta) {
  const uint64_t ttl_seconds = state.options.default_ttl_seconds;
  return ttl_seconds != 0 &&
         AgeMicros(state.WallClockMicros(), meta.created_at_us) >
             SecondsToMicros(ttl_seconds);
}

bool HasExpired(const StoreState& state, const ReadRecord& read,
                std::string_view object_id) {
  if (state.options.default_ttl_seconds == 0) return false;
  ObjectMeta meta;
  return ReadTimedMeta(read, Family::kObjectMeta, object_id, &meta) &&
         IsExpired(state, meta);
}

void RecordAccess(const StoreState& state, std::string_view object_id,
                  const ObjectMeta* meta, const Metrics& metrics) {
  // A read-only store records no access times: it writes nothing.
  if (!state.options.track_access_time || state.read_only()) return;
  uint64_t last_access_us = 0;
  if (meta != nullptr) {
    last_access_us = meta->last_access_us;
  } else if (!RecordedAccessTime(state, object_id, &last_access_us)) {
    return;
  }
  const uint64_t now = state.WallClockMicros();
  // Unsigned on purpose: a clock set back does not hold the update off.
  if (now - last_access_us <
      SecondsToMicros(state.options.lru_update_interval_seconds)) {
    metrics.Count("vantorel.lru.skip_total");
    return;
  }
  uint64_t old_us = 0;
  switch (WriteAccessTime(state, object_id, now, &old_us)) {
    case AccessWrite::kCommitted:
      state.access_hints.RecordWrite(object_id, old_us, now);
      break;
    case AccessWrite::kUntimed:
      // The hint came from a creation; the record has lost its timing.
      state.access_hints.Forget(object_id);
      return;
    case AccessWrite::kNotWritten:
      break;
  }
  metrics.Count("vantorel.lru.update_total");
}

}  // namespace vantorel::internal
