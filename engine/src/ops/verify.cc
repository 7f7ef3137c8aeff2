// Verify: checks the relations between the families (engine/FORMAT.md, "How
// the families relate") at one snapshot. Reads only: no locks, no writes.
// Memory grows with the number of distinct objects keys name, not with the
// number of keys.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/content_digest.h"
#include "codec/format.h"
#include "state/snapshot_scan.h"
#include "state/store_state.h"
#include "util/interruption.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

using internal::Family;

namespace {

using internal::ObjectMeta;
using internal::SnapshotScan;

// A record of `family` read at the scan's snapshot: `found` is false for a
// missing one, and the status carries any other failure.
struct Record {
  rocksdb::Status status;
  bool found = false;
  std::string value;
};

// NotFound is an answer here, not a failure: it comes back as status OK with found false, so
// callers test status only for reads that really went wrong.
Record ReadAt(const SnapshotScan& scan, Family family,
              std::string_view key) {
  Record record;
  record.status = scan.Get(family, key, &record.value);
  record.found = record.status.ok();
  if (record.status.IsNotFound()) record.status = rocksdb::Status::OK();
  return record;
}

// Runs its passes one after another against the same scan_, so writes made between passes cannot
// look like broken relations. A finding goes to the report and the scan goes on, while a failed
// read ends it. Use an instance for one Run, since keys_naming_ and the report carry over.
class Verifier {
 public:
  Verifier(const internal::StoreState& state, bool deep, VerifyReport* report,
           OperationControl* control)
      : state_(state),
        expiry_(state.expiry_families),
        deep_(deep),
        report_(report),
        control_(control),
        scan_(state) {}

  rocksdb::Status Run() {
    using Pass = bool (Verifier::*)(std::string_view, std::string_view);
    struct FamilyPass {
      Family family;
      Pass pass;
    };
    std::vector<FamilyPass> passes = {
        // Keys first: the object pass compares each count with them.
        {Family::kUserKv, &Verifier::CheckKey},
        {Family::kRefcount, &Verifier::CheckObject},
        {Family::kObjectStore, &Verifier::CheckValueHasCount},
        {Family::kObjectMeta, &Verifier::CheckMetaHasCount},
        {Family::kDedupIndex, &Verifier::CheckDedupEntry},
        {Family::kLruIndex, &Verifier::CheckLruEntry},
    };
    if (expiry_.present()) {
      passes.push_back({Family::kKeyExpiry, &Verifier::CheckExpiryRecord});
      passes.push_back(
          {Family::kExpiryIndex, &Verifier::CheckExpiryIndexEntry});
    }
    for (const auto& [family, pass] : passes) {
      rocksdb::Status s = scan_.ForEach(
          family, [this, pass = pass](const rocksdb::Slice& key,
                                      const rocksdb::Slice& value) {
            // Asked before each record, so an interruption takes effect between records;
            // interrupted_ tells Run why the scan ended, as a false return alone could also mean a
            // failed read.
            if (!internal::NextStep(control_)) {
              interrupted_ = true;
              return false;
            }
            return (this->*pass)(key.ToStringView(), value.ToStringView());
          });
      if (interrupted_) return internal::Interrupted("Verify");
      // A pass that stops on a failed read only returns false to the scan, so its error is taken
      // from read_error_ here, before the scan's own status.
      if (!read_error_.ok()) return read_error_;
      if (!s.ok()) return s;
    }
    // Ids left had no count: their keys name removed objects.
    for (const auto& [id, keys] : keys_naming_) report_->dangling_keys += keys;
    return rocksdb::Status::OK();
  }

 private:
  // Each pass returns false to stop the scan, after a failed read.

  bool CheckKey(std::string_view key, std::string_view id) {
    ++report_->keys_checked;
    // An id of the wrong length cannot name an object, so it is reported and kept out of
    // keys_naming_, where it would otherwise end up among the dangling keys.
    if (id.size() != internal::kObjectIdBytes) {
      Report("undecodable_record", key, {});
    } else {
      ++keys_naming_[std::string(id)];
    }
    return true;
  }

  bool CheckObject(std::string_view id, std::string_view count_value) {
    ++report_->objects_checked;
    // Example: three keys name an object whose stored count is 3; keys becomes 3, the map entry
    // goes, and no mismatch is reported. A stored 2 gives count_mismatch. When no key names the
    // object, keys stays 0 and only a count of 0 agrees.
    uint64_t keys = 0;
    if (auto named = keys_naming_.find(std::string(id));
        named != keys_naming_.end()) {
      keys = named->second;
      keys_naming_.erase(named);
    }
    uint64_t count = 0;
    if (!internal::DecodeRefcount(count_value, &count).ok()) {
      Report("undecodable_record", {}, id);
    } else if (count != keys) {
      Report("count_mismatch", {}, id);
    }
    Record value = Read(Family::kObjectStore, id);
    Record meta_bytes = Read(Family::kObjectMeta, id);
    if (!read_error_.ok()) return false;
    if (!value.found || !meta_bytes.found) {
      Report("incomplete_object", {}, id);
      return true;
    }
    report_->bytes_checked += value.value.size();
    ObjectMeta meta;
    ObjectMeta::Deserialize(meta_bytes.value, &meta);
    // The later checks need the access time to build the LRU key and a digest of full length for
    // the dedup lookup, so metadata lacking either ends the object's checks.
    if (!meta.CarriesTiming() || meta.digest.size() != internal::kDigestBytes) {
      Report("undecodable_record", {}, id);
      return true;
    }
    if (meta.size_bytes != value.value.size()) Report("size_mismatch", {}, id);
    return CheckObjectIndexes(id, meta) && CheckDigest(id, value.value, meta);
  }

  // The object's dedup and LRU entries.
  bool CheckObjectIndexes(std::string_view id, const ObjectMeta& meta) {
    const Record dedup = Read(Family::kDedupIndex, meta.digest);
    const Record lru = Read(Family::kLruIndex,
                            internal::MakeLRUKey(meta.last_access_us, id));
    if (!read_error_.ok()) return false;
    // An entry naming another object is accepted when that object took over the digest. Example:
    // this object was created at 100 and the entry names one with the same digest created at 250,
    // so nothing is reported; one created at 50 gives missing_dedup_entry.
    if (!dedup.found ||
        (dedup.value != id && !IsSuccessor(dedup.value, meta))) {
      Report("missing_dedup_entry", {}, id);
    }
    if (!read_error_.ok()) return false;
    if (!lru.found) Report("missing_lru_entry", {}, id);
    return true;
  }

  // Whether `other_id` holds the same content as the object of `meta` and
  // was created no earlier: a Put onto an expired object gives its digest to
  // a fresh object and leaves the expired one to Sweep.
  bool IsSuccessor(std::string_view other_id, const ObjectMeta& meta) {
    const Record other_bytes = Read(Family::kObjectMeta, other_id);
    if (!other_bytes.found) return false;
    ObjectMeta other;
    ObjectMeta::Deserialize(other_bytes.value, &other);
    return other.digest == meta.digest &&
           other.created_at_us >= meta.created_at_us;
  }

  bool CheckDigest(std::string_view id, std::string_view value,
                   const ObjectMeta& meta) {
    if (!deep_) return true;
    bool matches = false;
    read_error_ =
        internal::MatchesSomeMode(state_.options, value, meta.digest, &matches);
    if (!read_error_.ok()) return false;
    if (!matches) Report("digest_mismatch", {}, id);
    return true;
  }

  bool CheckValueHasCount(std::string_view id, std::string_view) {
    const Record count = Read(Family::kRefcount, id);
    if (!read_error_.ok()) return false;
    if (!count.found) Report("incomplete_object", {}, id);
    return true;
  }

  // Metadata whose value also lacks a count was reported by the value pass.
  bool CheckMetaHasCount(std::string_view id, std::string_view) {
    const Record count = Read(Family::kRefcount, id);
    const Record value = Read(Family::kObjectStore, id);
    if (!read_error_.ok()) return false;
    // Example: an id with metadata and value but no count gets one incomplete_object, from the
    // value pass; with metadata only, it gets one from here.
    if (!count.found && !value.found) {
      Report("incomplete_object", {}, id);
    }
    return true;
  }

  bool CheckDedupEntry(std::string_view digest, std::string_view id) {
    if (digest.size() != internal::kDigestBytes ||
        id.size() != internal::kObjectIdBytes) {
      Report("undecodable_record", {}, digest);
      return true;
    }
    const Record meta_bytes = Read(Family::kObjectMeta, id);
    if (!read_error_.ok()) return false;
    if (!meta_bytes.found) {
      Report("dedup_names_missing_object", {}, id);
      return true;
    }
    ObjectMeta meta;
    ObjectMeta::Deserialize(meta_bytes.value, &meta);
    if (meta.digest != digest) Report("dedup_digest_mismatch", {}, id);
    return true;
  }

  bool CheckLruEntry(std::string_view lru_key, std::string_view) {
    if (lru_key.size() != internal::kLruTimeBytes + internal::kObjectIdBytes) {
      Report("undecodable_record", {}, lru_key);
      return true;
    }
    const std::string_view id = lru_key.substr(internal::kLruTimeBytes);
    const Record meta_bytes = Read(Family::kObjectMeta, id);
    if (!read_error_.ok()) return false;
    ObjectMeta meta;
    ObjectMeta::Deserialize(meta_bytes.value, &meta);
    // An object has one valid LRU key, the one rebuilt from its current access time. Example: with
    // last_access_us 200, an entry stored for 150 differs from the rebuilt key and is stale. When
    // the metadata is missing, the first test decides and meta is not looked at.
    if (!meta_bytes.found ||
        internal::MakeLRUKey(meta.last_access_us, id) != lru_key) {
      Report("stale_lru_entry", {}, id);
    }
    return true;
  }

  bool CheckExpiryRecord(std::string_view key, std::string_view value) {
    uint64_t expire_at_us = 0;
    if (!internal::DecodeExpiryTime(value, &expire_at_us).ok()) {
      Report("undecodable_record", key, {});
      return true;
    }
    // The record must have its key in kUserKv and an index entry for the same time. The two are
    // reported separately, so one record can add two problems.
    const Record named = Read(Family::kUserKv, key);
    const Record indexed =
        Read(Family::kExpiryIndex,
             internal::MakeExpiryIndexKey(expire_at_us, key));
    if (!read_error_.ok()) return false;
    if (!named.found) Report("expiry_for_missing_key", key, {});
    if (!indexed.found) Report("missing_expiry_index_entry", key, {});
    return true;
  }

  bool CheckExpiryIndexEntry(std::string_view index_key, std::string_view) {
    uint64_t expire_at_us = 0;
    std::string_view key;
    if (!internal::ParseExpiryIndexKey(index_key, &expire_at_us, &key)) {
      Report("undecodable_record", {}, index_key);
      return true;
    }
    const Record record = Read(Family::kKeyExpiry, key);
    if (!read_error_.ok()) return false;
    uint64_t recorded = 0;
    // An index entry holds only if the key's own record gives exactly its time. A key whose expiry
    // moved from 100 to 300 makes the entry for 100 stale, as does a record that is missing or
    // cannot be decoded.
    if (!record.found ||
        !internal::DecodeExpiryTime(record.value, &recorded).ok() ||
        recorded != expire_at_us) {
      Report("stale_expiry_index_entry", key, {});
    }
    return true;
  }

  // Reads at the snapshot; a failure other than NotFound is kept in
  // read_error_ for the pass to stop on.
  Record Read(Family family, std::string_view key) {
    Record record = ReadAt(scan_, family, key);
    // Only the first failure is kept: a pass may read several records before it tests read_error_,
    // and a later failure must not replace the cause.
    if (!record.status.ok() && read_error_.ok()) read_error_ = record.status;
    return record;
  }

  void Report(const char* kind, std::string_view key,
              std::string_view object_id) {
    // Each finding is counted, while the example list stops at kMaxProblemExamples, which bounds
    // the number of examples kept for a badly damaged store.
    ++report_->problem_counts[kind];
    if (report_->problems.size() < VerifyReport::kMaxProblemExamples) {
      report_->problems.push_back(
          {kind, std::string(key), std::string(object_id)});
    }
  }

  const internal::StoreState& state_;
  const internal::ExpiryFamilies& expiry_;
  const bool deep_;
  VerifyReport* const report_;
  OperationControl* const control_;
  const SnapshotScan scan_;
  bool interrupted_ = false;
  // Keys naming each object id, until the object pass meets the id.
  std::unordered_map<std::string, uint64_t> keys_naming_;
  rocksdb::Status read_error_;
};

}  // namespace

rocksdb::Status Store::Verify(bool deep, VerifyReport* report,
                              OperationControl* control) const {
  rocksdb::Status s = internal::CheckCall(*state_, report, "report");
  if (!s.ok()) return s;
  VerifyReport result;
  s = Verifier(*state_, deep, &result, control).Run();
  // An interrupted run still hands over what it found so far, though dangling_keys is not filled
  // in, since Run adds it up only after the last pass. On other failures the caller's report is
  // left as it was.
  if (KindOf(s) == FailureKind::kInterrupted) *report = std::move(result);
  if (!s.ok()) return s;
  uint64_t problems = 0;
  // Sums the full counts, not the capped examples; dangling_keys is a separate field and not part
  // of this total.
  for (const auto& [kind, count] : result.problem_counts) problems += count;
  internal::Metrics(state_->options)
      .Count("vantorel.verify.problem_total", static_cast<int64_t>(problems));
  *report = std::move(result);
  return rocksdb::Status::OK();
}

}  // namespace vantorel
