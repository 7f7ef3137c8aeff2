// Read-only reporting: exact counts and listing at one snapshot, the
// database's estimates, the object id of a key, and the health report.
// Nothing here writes, opens a transaction or emits telemetry.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "age.h"
#include "format.h"
#include "rocksdb/utilities/transaction_db.h"
#include "snapshot_scan.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

rocksdb::Status Closed() {
  return rocksdb::Status::InvalidArgument("db is closed");
}

// The "rocksdb.estimate-num-keys" of `family`.
rocksdb::Status EstimateKeys(rocksdb::DB* db,
                             rocksdb::ColumnFamilyHandle* family,
                             uint64_t* out) {
  uint64_t estimate = 0;
  if (!db->GetIntProperty(family, "rocksdb.estimate-num-keys", &estimate)) {
    return rocksdb::Status::NotSupported("estimate-num-keys not available");
  }
  *out = estimate;
  return rocksdb::Status::OK();
}

// Number of entries of `family` at the scan's snapshot.
rocksdb::Status CountEntries(const internal::SnapshotScan& scan,
                             rocksdb::ColumnFamilyHandle* family,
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

}  // namespace

rocksdb::Status Store::CountKeys(uint64_t* out_key_count) const {
  if (db_ == nullptr) return Closed();
  if (out_key_count == nullptr) {
    return rocksdb::Status::InvalidArgument("out_key_count is null");
  }
  uint64_t count = 0;
  rocksdb::Status s =
      CountEntries(internal::SnapshotScan(db_.get()), user_kv_, &count);
  if (!s.ok()) return s;
  *out_key_count = count;
  return rocksdb::Status::OK();
}

rocksdb::Status Store::CountKeysApprox(uint64_t* out_key_count) const {
  if (db_ == nullptr) return Closed();
  if (out_key_count == nullptr) {
    return rocksdb::Status::InvalidArgument("out_key_count is null");
  }
  return EstimateKeys(db_.get(), user_kv_, out_key_count);
}

rocksdb::Status Store::CountUniqueValues(
    uint64_t* out_unique_value_count) const {
  if (db_ == nullptr) return Closed();
  if (out_unique_value_count == nullptr) {
    return rocksdb::Status::InvalidArgument("out_unique_value_count is null");
  }
  uint64_t count = 0;
  rocksdb::Status corrupt;
  const internal::SnapshotScan scan(db_.get());
  rocksdb::Status s = scan.ForEach(
      refcount_, [&](const rocksdb::Slice&, const rocksdb::Slice& value) {
        uint64_t refs = 0;
        corrupt = internal::DecodeRefcount(value.ToStringView(), &refs);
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
  if (db_ == nullptr) return Closed();
  if (out_unique_value_count == nullptr) {
    return rocksdb::Status::InvalidArgument("out_unique_value_count is null");
  }
  return EstimateKeys(db_.get(), refcount_, out_unique_value_count);
}

uint64_t Store::GetTotalStoreBytes() const {
  return tracked_bytes_.load(std::memory_order_acquire);
}

rocksdb::Status Store::GetTotalStoreBytesApprox(uint64_t* out_bytes) const {
  if (db_ == nullptr) return Closed();
  if (out_bytes == nullptr) {
    return rocksdb::Status::InvalidArgument("out_bytes is null");
  }
  uint64_t total = 0;
  for (rocksdb::ColumnFamilyHandle* family :
       {object_store_, object_meta_, user_kv_}) {
    uint64_t size = 0;
    // An unavailable estimate only leaves its family out.
    if (db_->GetIntProperty(family, "rocksdb.estimate-live-data-size", &size)) {
      total += size;
    }
  }
  *out_bytes = total;
  return rocksdb::Status::OK();
}

rocksdb::Status Store::GetObjectId(std::string_view key,
                                   std::string* out) const {
  if (db_ == nullptr) return Closed();
  std::string object_id;
  rocksdb::Status s =
      db_->Get(rocksdb::ReadOptions(), user_kv_, key, &object_id);
  if (s.ok()) *out = std::move(object_id);
  return s;
}

rocksdb::Status Store::ListKeys(std::vector<std::string>* out_keys,
                                uint64_t limit, std::string_view prefix) const {
  if (db_ == nullptr) return Closed();
  if (out_keys == nullptr) {
    return rocksdb::Status::InvalidArgument("out_keys is null");
  }
  out_keys->clear();
  const internal::SnapshotScan scan(db_.get());
  return scan.ForEach(
      user_kv_,
      [&](const rocksdb::Slice& key, const rocksdb::Slice&) {
        // Keys sharing the prefix are contiguous: the first other key ends it.
        if (!key.starts_with(prefix)) return false;
        out_keys->push_back(key.ToString());
        return limit == 0 || out_keys->size() < limit;
      },
      prefix);
}

rocksdb::Status Store::GetHealth(HealthStats* stats) const {
  if (db_ == nullptr) return Closed();
  if (stats == nullptr) {
    return rocksdb::Status::InvalidArgument("stats is null");
  }
  *stats = HealthStats();

  const internal::SnapshotScan scan(db_.get());
  // Iteration errors are not reported: the report covers what was seen.
  CountEntries(scan, user_kv_, &stats->total_keys).PermitUncheckedError();

  ObjectTally tally(GetWallClockMicros(),
                    internal::SecondsToMicros(options_.default_ttl_seconds),
                    stats);
  auto add_object = [&](const rocksdb::Slice& id, const rocksdb::Slice& value) {
    uint64_t count = 0;
    // A damaged count skips the entry entirely.
    if (internal::DecodeRefcount(value.ToStringView(), &count).ok()) {
      std::string meta;
      const bool found = scan.Get(object_meta_, id.ToStringView(), &meta).ok();
      tally.Add(count, found ? &meta : nullptr);
    }
    return true;
  };
  scan.ForEach(refcount_, add_object).PermitUncheckedError();
  tally.Finish();
  return rocksdb::Status::OK();
}

}  // namespace vantorel
