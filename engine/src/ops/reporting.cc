// Read-only reporting: exact counts and listing at one snapshot, the
// database's estimates, the object id of a key, and the health report.
// Nothing here writes, opens a transaction or emits telemetry.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "codec/format.h"
#include "state/snapshot_scan.h"
#include "state/store_state.h"
#include "state/tracked_total.h"
#include "util/age.h"
#include "vantorel/store.h"

namespace vantorel {

using internal::Family;

namespace {

// Number of entries of `family` at the scan's snapshot.
rocksdb::Status CountEntries(const internal::SnapshotScan& scan,
                             Family family,
                             uint64_t* count) {
  return scan.ForEach(family,
                      [count](const rocksdb::Slice&, const rocksdb::Slice&) {
                        ++*count;
                        return true;
                      });
}

// The object pass of GetHealth, fed one well-formed refcount entry at a
// time with the object's metadata read at the same snapshot.
class ObjectTally {
 public:
  ObjectTally(uint64_t now_us, uint64_t ttl_us, HealthStats* stats)
      : now_us_(now_us), ttl_us_(ttl_us), stats_(stats) {}

  // `encoded_meta` is null when the object has no metadata record.
  void Add(uint64_t count, const std::string* encoded_meta) {
    if (count == 0) ++stats_->orphaned_objects;
    ++stats_->total_objects;
    if (encoded_meta == nullptr) return;
    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(*encoded_meta, &meta);
    stats_->total_bytes += meta.size_bytes;
    if (!meta.CarriesTiming()) return;
    // Times after `now` (a clock set back) are age 0, as in Get.
    if (ttl_us_ != 0 &&
        internal::AgeMicros(now_us_, meta.created_at_us) > ttl_us_) {
      ++stats_->expired_objects;
    }
    oldest_created_us_ = std::min(oldest_created_us_, meta.created_at_us);
    newest_access_us_ = std::max(newest_access_us_, meta.last_access_us);
  }

  // Writes the ages and the dedup ratio.
  void Finish() const {
    if (oldest_created_us_ != kNoTime) {
      stats_->oldest_object_age_s =
          internal::AgeMicros(now_us_, oldest_created_us_) / kMicrosPerSecond;
    }
    if (newest_access_us_ != 0) {
      stats_->newest_access_age_s =
          internal::AgeMicros(now_us_, newest_access_us_) / kMicrosPerSecond;
    }
    if (stats_->total_objects != 0) {
      stats_->dedup_ratio = static_cast<double>(stats_->total_keys) /
                            static_cast<double>(stats_->total_objects);
    }
  }

 private:
  static constexpr uint64_t kNoTime = std::numeric_limits<uint64_t>::max();
  static constexpr uint64_t kMicrosPerSecond = 1000000;

  const uint64_t now_us_;
  const uint64_t ttl_us_;
  HealthStats* const stats_;
  uint64_t oldest_created_us_ = kNoTime;
  uint64_t newest_access_us_ = 0;
};

// The expiry records at the scan's snapshot: how many, and how many have
// passed `now_us`. Undecodable records are left out (Verify reports them).
void TallyKeyExpiries(const internal::SnapshotScan& scan,
                      Family records, uint64_t now_us,
                      HealthStats* stats) {
  scan.ForEach(records,
               [&](const rocksdb::Slice&, const rocksdb::Slice& value) {
                 uint64_t expire_at_us = 0;
                 if (internal::DecodeExpiryTime(value.ToStringView(),
                                                &expire_at_us)
                         .ok()) {
                   ++stats->keys_with_expiry;
                   if (expire_at_us <= now_us) ++stats->expired_keys;
                 }
                 return true;
               })
      .PermitUncheckedError();
}

}  // namespace

rocksdb::Status Store::CountKeys(uint64_t* out_key_count) const {
  rocksdb::Status s =
      internal::CheckCall(*state_, out_key_count, "out_key_count");
  if (!s.ok()) return s;
  uint64_t count = 0;
  s = CountEntries(internal::SnapshotScan(*state_), Family::kUserKv,
                   &count);
  if (!s.ok()) return s;
  *out_key_count = count;
  return rocksdb::Status::OK();
}

rocksdb::Status Store::CountKeysTracked(uint64_t* out_key_count) const {
  rocksdb::Status s =
      internal::CheckCall(*state_, out_key_count, "out_key_count");
  if (!s.ok()) return s;
  return state_->key_count.Read(*state_, out_key_count);
}

rocksdb::Status Store::CountKeysApprox(uint64_t* out_key_count) const {
  rocksdb::Status s =
      internal::CheckCall(*state_, out_key_count, "out_key_count");
  if (!s.ok()) return s;
  *out_key_count = state_->database->EstimateRecords(Family::kUserKv);
  return rocksdb::Status::OK();
}

rocksdb::Status Store::CountUniqueValues(
    uint64_t* out_unique_value_count) const {
  rocksdb::Status s = internal::CheckCall(*state_, out_unique_value_count,
                                          "out_unique_value_count");
  if (!s.ok()) return s;
  uint64_t count = 0;
  rocksdb::Status corrupt;
  const internal::SnapshotScan scan(*state_);
  s = scan.ForEach(Family::kRefcount,
                   [&](const rocksdb::Slice&, const rocksdb::Slice& value) {
                     uint64_t refs = 0;
                     corrupt =
                         internal::DecodeRefcount(value.ToStringView(), &refs);
                     if (!corrupt.ok()) return false;
                     if (refs != 0) ++count;
                     return true;
                   });
  // A damaged count wins over whatever the iterator reports.
  if (!corrupt.ok()) return corrupt;
  if (!s.ok()) return s;
  *out_unique_value_count = count;
  return rocksdb::Status::OK();
}

rocksdb::Status Store::CountUniqueValuesApprox(
    uint64_t* out_unique_value_count) const {
  rocksdb::Status s = internal::CheckCall(*state_, out_unique_value_count,
                                          "out_unique_value_count");
  if (!s.ok()) return s;
  *out_unique_value_count =
      state_->database->EstimateRecords(Family::kRefcount);
  return rocksdb::Status::OK();
}

uint64_t Store::GetTotalStoreBytes() const {
  return internal::ReadTrackedBytes(*state_);
}

rocksdb::Status Store::GetTotalStoreBytesApprox(uint64_t* out_bytes) const {
  rocksdb::Status s = internal::CheckCall(*state_, out_bytes, "out_bytes");
  if (!s.ok()) return s;
  uint64_t total = 0;
  for (Family family :
       {Family::kObjectStore, Family::kObjectMeta,
        Family::kUserKv}) {
    // An unavailable estimate (0) only leaves its family out.
    total += state_->database->EstimateLiveBytes(family);
  }
  *out_bytes = total;
  return rocksdb::Status::OK();
}

rocksdb::Status Store::GetObjectId(std::string_view key,
                                   std::string* out) const {
  rocksdb::Status s = state_->CheckOpen();
  if (!s.ok()) return s;
  std::string object_id;
  s = state_->database->Latest().Get(Family::kUserKv, key,
                                     &object_id);
  if (s.ok()) *out = std::move(object_id);
  return s;
}

rocksdb::Status Store::ListKeys(std::vector<std::string>* out_keys,
                                uint64_t limit, std::string_view prefix) const {
  rocksdb::Status s = internal::CheckCall(*state_, out_keys, "out_keys");
  if (!s.ok()) return s;
  out_keys->clear();
  const internal::SnapshotScan scan(*state_);
  return scan.ForEach(
      Family::kUserKv,
      [&](const rocksdb::Slice& key, const rocksdb::Slice&) {
        // Keys sharing the prefix are contiguous: the first other key ends it.
        if (!key.starts_with(prefix)) return false;
        out_keys->push_back(key.ToString());
        return limit == 0 || out_keys->size() < limit;
      },
      prefix);
}

rocksdb::Status Store::GetHealth(HealthStats* stats) const {
  rocksdb::Status s = internal::CheckCall(*state_, stats, "stats");
  if (!s.ok()) return s;
  *stats = HealthStats();

  const internal::SnapshotScan scan(*state_);
  // Iteration errors are not reported: the report covers what was seen.
  CountEntries(scan, Family::kUserKv, &stats->total_keys)
      .PermitUncheckedError();

  const uint64_t now_us = GetWallClockMicros();
  if (state_->expiry_families.present()) {
    TallyKeyExpiries(scan, Family::kKeyExpiry, now_us, stats);
  }
  ObjectTally tally(
      now_us,
      internal::SecondsToMicros(state_->options.default_ttl_seconds), stats);
  auto add_object = [&](const rocksdb::Slice& id, const rocksdb::Slice& value) {
    uint64_t count = 0;
    // A damaged count skips the entry entirely.
    if (internal::DecodeRefcount(value.ToStringView(), &count).ok()) {
      std::string meta;
      const bool found =
          scan.Get(Family::kObjectMeta, id.ToStringView(), &meta)
              .ok();
      tally.Add(count, found ? &meta : nullptr);
    }
    return true;
  };
  scan.ForEach(Family::kRefcount, add_object).PermitUncheckedError();
  tally.Finish();
  return rocksdb::Status::OK();
}

}  // namespace vantorel
